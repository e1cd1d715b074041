#include "app_gui/run_log.hpp"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMenu>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>

namespace corvane::app_gui {

RunLog::RunLog(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setFocusPolicy(Qt::StrongFocus);
    setUndoRedoEnabled(false);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // The document drops its oldest blocks itself, which keeps the trimming cheap.
    setMaximumBlockCount(MAX_LINES);
    QScrollBar* bar = verticalScrollBar();
    // A changed range (new lines, a narrower or shorter log) keeps the end in view; moving
    // away from the end, by wheel, keys or the bar, stops following it until it is back there.
    connect(bar, &QScrollBar::rangeChanged, this, [this] {
        if (follow_end_)
            keep_end_in_view();
    });
    connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) {
        if (!adjusting_)
            follow_end_ = value >= bar->maximum();
    });
}

void RunLog::keep_end_in_view() {
    const QScopedValueRollback ours(adjusting_, true);
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

void RunLog::keyPressEvent(QKeyEvent* event) {
    QPlainTextEdit::keyPressEvent(event);
    // Ctrl+End goes back to the newest line, all of it, and follows from there.
    if (event->matches(QKeySequence::MoveToEndOfDocument)) {
        follow_end_ = true;
        keep_end_in_view();
    }
}

void RunLog::append_lines(QStringList lines) {
    if (lines.isEmpty())
        return;
    if (lines.size() > MAX_LINES)
        lines = lines.mid(lines.size() - MAX_LINES);
    {
        const QScopedValueRollback ours(adjusting_, true);
        appendPlainText(lines.join('\n'));
    }
    if (follow_end_)
        keep_end_in_view();
}

void RunLog::clear_lines() {
    clear();
    follow_end_ = true;
}

QMenu* RunLog::make_context_menu() {
    QMenu* menu = createStandardContextMenu();
    menu->addSeparator();
    QAction* copy_all = menu->addAction("复制全部");
    copy_all->setObjectName("log_copy_all");
    copy_all->setEnabled(!document()->isEmpty());
    connect(copy_all, &QAction::triggered, this,
            [this] { QGuiApplication::clipboard()->setText(lines().join('\n')); });
    QAction* save = menu->addAction("保存到文件...");
    save->setObjectName("log_save");
    save->setEnabled(!document()->isEmpty());
    connect(save, &QAction::triggered, this, &RunLog::save_requested);
    QAction* clear_all = menu->addAction("清空");
    clear_all->setObjectName("log_clear");
    connect(clear_all, &QAction::triggered, this, &RunLog::clear_requested);
    return menu;
}

void RunLog::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = make_context_menu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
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
