#include "app_gui/run_log.hpp"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>

namespace corvane::app_gui {

RunLog::RunLog(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
    setUndoRedoEnabled(false);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // The document drops its oldest blocks itself, which keeps the trimming cheap.
    setMaximumBlockCount(MAX_LINES);
}

void RunLog::append_lines(QStringList lines) {
    if (lines.isEmpty())
        return;
    if (lines.size() > MAX_LINES)
        lines = lines.mid(lines.size() - MAX_LINES);
    appendPlainText(lines.join('\n'));
    QScrollBar* bar = verticalScrollBar();
    bar->setValue(bar->maximum());
}

QStringList RunLog::lines() const {
    QStringList out;
    if (document()->isEmpty())
        return out;
    for (QTextBlock b = document()->begin(); b.isValid(); b = b.next())
        out << b.text();
    return out;
}

} // namespace corvane::app_gui
