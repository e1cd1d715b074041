#pragma once

#include "app_gui/bound_field.hpp"
#include "app_gui/form_builder.hpp"
#include "app_gui/host.hpp"

#include <QDialog>
#include <QString>

class QLabel;
class QVBoxLayout;

namespace corvane::app_gui {

// Sizes a dialog w×h and places it in the upper middle of the window it belongs to.
void _center_dialog(QWidget* owner, QWidget* dialog, int w, int h);

// A tool of the top bar (pad, merge): a window above the main window that edits the window's
// own fields and runs its operation on the window's thread. What it has to tell goes to the
// main window through the signals.
class ToolDialog : public QDialog {
    Q_OBJECT

public:
    ToolDialog(QWidget* owner, const Fields& fields, Host& host, const char* name,
               const QString& title, const QString& heading, const QString& subtitle);

Q_SIGNALS:
    void logged(const QString& line);
    // The operation succeeded: the status bar's text; the settings are worth saving.
    void succeeded(const QString& status);
    // The operation failed: the status bar's text.
    void failed(const QString& status);

protected:
    // The operation's result line, bound to the field that keeps it between dialogs.
    QLabel* result_label(const char* name, Field& result);
    // An error box for a check that failed: nothing ran, nothing is logged; the status bar
    // says what did not run.
    void refuse(const QString& title, const QString& message);
    // An error box for the operation that failed, and its log line, Chinese first; the result
    // line, which would still show an earlier success, goes.
    void report_failure(const QString& title, const QString& message);

    Field& v(config::Key key) const { return fields_[key]; }
    QVBoxLayout* body() const { return body_; }

    const Fields& fields_;
    Host& host_;
    const FormBuilder form_;

private:
    QVBoxLayout* body_;
    QString heading_; // the tool's name, for the status bar
    Field* result_ = nullptr;
};

} // namespace corvane::app_gui
