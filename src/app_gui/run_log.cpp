#include "app_gui/run_log.hpp"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QToolTip>

#include <algorithm>
#include <functional>

namespace corvane::app_gui {

namespace {

// A block's user state holds its time stamp as seconds since midnight; a line appended without
// one keeps Qt's -1.
constexpr int NO_STAMP = -1;

QString stamp_of(const QTextBlock& block) {
    const int seconds = block.userState();
    return seconds == NO_STAMP ? QString() : QTime(0, 0).addSecs(seconds).toString("HH:mm:ss  ");
}

// What a line is, for the lines that are not Corvane's own; a command line also keeps its whole
// text while it shows a part.
struct LineData : QTextBlockUserData {
    RunLog::Kind kind;
    QString whole;
    explicit LineData(RunLog::Kind k, QString text = {}) : kind(k), whole(std::move(text)) {}
};

const LineData* data_of(const QTextBlock& block) {
    return static_cast<const LineData*>(block.userData());
}

RunLog::Kind kind_of(const QTextBlock& block) {
    const LineData* d = data_of(block);
    return d ? d->kind : RunLog::Kind::own;
}

QString whole_text(const QTextBlock& block) {
    const LineData* d = data_of(block);
    return d && d->kind == RunLog::Kind::command ? d->whole : block.text();
}

// The column left of the text that shows the stamps; the log paints it.
class StampColumn : public QWidget {
public:
    StampColumn(QWidget* parent, std::function<void(QPaintEvent*)> paint)
        : QWidget(parent), paint_(std::move(paint)) {}

protected:
    void paintEvent(QPaintEvent* event) override { paint_(event); }

private:
    std::function<void(QPaintEvent*)> paint_;
};

} // namespace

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
    stamps_ = new StampColumn(this, [this](QPaintEvent* event) { paint_stamps(event); });
    stamps_->setObjectName("log_stamps");
    connect(this, &QPlainTextEdit::updateRequest, stamps_, [this](const QRect& rect, int dy) {
        if (dy != 0)
            stamps_->scroll(0, dy);
        else
            stamps_->update(0, rect.y(), stamps_->width(), rect.height());
    });
    fit_stamp_column();
}

int RunLog::stamp_column_width() const {
    // The text's own margin stands between the stamp and the text, so one blank suffices.
    return static_cast<int>(document()->documentMargin()) +
           fontMetrics().horizontalAdvance(QStringLiteral("00:00:00 "));
}

void RunLog::fit_stamp_column() {
    setViewportMargins(stamp_column_width(), 0, 0, 0);
    const QRect area = contentsRect();
    stamps_->setGeometry(area.left(), area.top(), stamp_column_width(), area.height());
}

void RunLog::resizeEvent(QResizeEvent* event) {
    QPlainTextEdit::resizeEvent(event);
    fit_stamp_column();
    if (text_width() != fitted_width_)
        fit_command_lines();
}

int RunLog::text_width() const {
    // The document's margins and the cursor's pixel stay clear of the text.
    return std::max(40, viewport()->width() - 2 * static_cast<int>(document()->documentMargin()) -
                            fontMetrics().horizontalAdvance(QLatin1Char(' ')));
}

void RunLog::fit_command_line(const QTextBlock& block) {
    const LineData* d = data_of(block);
    const QString shown = fontMetrics().elidedText(d->whole, Qt::ElideMiddle, text_width());
    if (shown == block.text())
        return;
    QTextCursor cursor(block);
    cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    const QScopedValueRollback ours(adjusting_, true);
    cursor.insertText(shown);
}

void RunLog::fit_command_lines() {
    fitted_width_ = text_width();
    for (QTextBlock b = document()->begin(); b.isValid(); b = b.next())
        if (kind_of(b) == Kind::command)
            fit_command_line(b);
    if (follow_end_)
        keep_end_in_view();
}

void RunLog::changeEvent(QEvent* event) {
    QPlainTextEdit::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        fit_stamp_column();
}

void RunLog::paint_stamps(QPaintEvent* event) {
    QPainter painter(stamps_);
    painter.fillRect(event->rect(), palette().color(QPalette::Base));
    painter.setPen(palette().color(QPalette::PlaceholderText));
    painter.setFont(font());
    const int left = static_cast<int>(document()->documentMargin());
    QTextBlock block = firstVisibleBlock();
    qreal top = blockBoundingGeometry(block).translated(contentOffset()).top();
    while (block.isValid() && top <= event->rect().bottom()) {
        const qreal height = blockBoundingRect(block).height();
        if (block.isVisible() && top + height >= event->rect().top() &&
            block.userState() != NO_STAMP) {
            // On the first line's baseline, in the text's font: the stamp reads as part of it.
            const qreal baseline =
                block.layout()->lineCount() > 0
                    ? block.layout()->lineAt(0).y() + block.layout()->lineAt(0).ascent()
                    : fontMetrics().ascent();
            painter.drawText(QPointF(left, top + baseline), stamp_of(block).trimmed());
        }
        top += height;
        block = block.next();
    }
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

void RunLog::append_lines(QStringList lines, std::optional<QTime> stamp, Kind kind) {
    if (lines.isEmpty())
        return;
    if (lines.size() > MAX_LINES)
        lines = lines.mid(lines.size() - MAX_LINES);
    {
        const QScopedValueRollback ours(adjusting_, true);
        appendPlainText(lines.join('\n'));
    }
    const int seconds = stamp ? QTime(0, 0).secsTo(*stamp) : NO_STAMP;
    QTextBlock block = document()->lastBlock();
    bool hidden = false;
    for (qsizetype i = 0; i < lines.size() && block.isValid(); ++i, block = block.previous()) {
        block.setUserState(seconds);
        if (kind == Kind::own)
            continue;
        block.setUserData(new LineData(kind, kind == Kind::command ? block.text() : QString()));
        if (kind == Kind::command)
            fit_command_line(block);
        if (own_only_) {
            block.setVisible(false);
            hidden = true;
        }
    }
    if (hidden)
        document()->markContentsDirty(0, document()->characterCount());
    stamps_->update();
    if (follow_end_)
        keep_end_in_view();
}

void RunLog::clear_lines() {
    clear();
    follow_end_ = true;
}

void RunLog::show_own_lines_only(bool on) {
    own_only_ = on;
    for (QTextBlock b = document()->begin(); b.isValid(); b = b.next())
        b.setVisible(!on || kind_of(b) == Kind::own);
    document()->markContentsDirty(0, document()->characterCount());
    viewport()->update();
    stamps_->update();
    follow_end_ = true;
    keep_end_in_view();
}

QString RunLog::whole_line_at(const QPoint& viewport_pos) const {
    const QTextBlock block = cursorForPosition(viewport_pos).block();
    if (!block.isValid() || kind_of(block) != Kind::command || whole_text(block) == block.text())
        return {};
    return whole_text(block);
}

bool RunLog::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const QString whole = whole_line_at(help->pos());
        if (whole.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), whole, viewport());
        return true;
    }
    return QPlainTextEdit::viewportEvent(event);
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
        out << stamp_of(b) + whole_text(b);
    return out;
}

QStringList RunLog::shown_lines() const {
    QStringList out;
    if (document()->isEmpty())
        return out;
    for (QTextBlock b = document()->begin(); b.isValid(); b = b.next())
        if (b.isVisible())
            out << stamp_of(b) + b.text();
    return out;
}

QMimeData* RunLog::createMimeDataFromSelection() const {
    // What is copied reads like a saved log: a line copied from its start keeps its stamp.
    const QTextCursor cursor = textCursor();
    const int from = cursor.selectionStart();
    const int to = cursor.selectionEnd();
    QStringList pieces;
    for (QTextBlock b = document()->findBlock(from); b.isValid() && b.position() < to;
         b = b.next()) {
        if (!b.isVisible())
            continue;
        // A command line shown cut short is copied whole: its middle is not on the screen.
        if (kind_of(b) == Kind::command) {
            pieces << stamp_of(b) + whole_text(b);
            continue;
        }
        const int start = std::max(from, b.position());
        const int end = std::min(to, b.position() + b.length() - 1);
        QString piece = b.text().mid(start - b.position(), end - start);
        if (start == b.position())
            piece.prepend(stamp_of(b));
        pieces << piece;
    }
    auto* copied = new QMimeData;
    copied->setText(pieces.join('\n'));
    return copied;
}

} // namespace corvane::app_gui
