#pragma once

#include <QPlainTextEdit>
#include <QStringList>

namespace corvane::app_gui {

// The run log: read-only to the user, newest line last, at most MAX_LINES lines. Appending the
// 800th line pushes out the first, and so on one for one.
class RunLog : public QPlainTextEdit {
    Q_OBJECT

public:
    static constexpr int MAX_LINES = 799;

    explicit RunLog(QWidget* parent = nullptr);

    // Appends lines in one edit and scrolls to the end. Lines that the limit would push out
    // within the same batch are never laid out, so a flood costs no more than 799 lines.
    void append_lines(QStringList lines);

    QStringList lines() const;
};

} // namespace corvane::app_gui
