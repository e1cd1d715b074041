#pragma once

#include <QDialog>

namespace corvane::app_gui {

// The about box. Application-modal: no other window of ours takes input while it is open.
class AboutBox : public QDialog {
    Q_OBJECT

public:
    explicit AboutBox(QWidget* owner);
};

} // namespace corvane::app_gui
