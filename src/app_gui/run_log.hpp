#pragma once

#include <QPlainTextEdit>
#include <QStringList>
#include <QTime>

#include <optional>

class QTextBlock;

class QMenu;

namespace corvane::app_gui {

// The run log: read-only to the user, newest line last, at most MAX_LINES lines. Appending the
// 800th line pushes out the first, and so on one for one. It follows its end, through new lines
// and resizing alike, unless the user has scrolled away from it; it scrolls from the keyboard.
// Time stamps stand in a column of their own left of the text, so a long line wraps under its
// text rather than under its time; copied and saved lines carry their stamps.
//
// Corvane's own lines (results, causes, hints, notes) can be shown alone, without OpenOCD's
// output and the command lines. A command line is shown on one line, cut to the log's width;
// the whole of it is in its tool tip, and in what is copied or saved.
class RunLog : public QPlainTextEdit {
    Q_OBJECT

public:
    static constexpr int MAX_LINES = 799;

    enum class Kind {
        own,     // Corvane's: results, causes, hints, notes, headings
        tool,    // OpenOCD's output
        command, // the command a run starts, shown on one line
    };

    explicit RunLog(QWidget* parent = nullptr);

    // Appends lines in one edit, all with the same time stamp when one is given. Lines that the
    // limit would push out within the same batch are never laid out, so a flood costs no more
    // than 799 lines.
    void append_lines(QStringList lines, std::optional<QTime> stamp = std::nullopt,
                      Kind kind = Kind::own);
    void clear_lines();

    // Each line, whole, as "HH:mm:ss  text" (text alone for a line appended without a stamp),
    // the hidden ones too.
    QStringList lines() const;
    // The lines shown, as they are drawn (a command line cut short).
    QStringList shown_lines() const;

    // Only Corvane's own lines, or everything.
    void show_own_lines_only(bool on);

    // The whole line under a point of the viewport, for the lines shown cut short; else empty.
    QString whole_line_at(const QPoint& viewport_pos) const;

    // The log's own context menu: Qt's copy and select-all, then copy all, save and clear.
    QMenu* make_context_menu();

Q_SIGNALS:
    void save_requested();
    void clear_requested();

protected:
    bool viewportEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    QMimeData* createMimeDataFromSelection() const override;

private:
    void keep_end_in_view();
    // The command lines cut to the width the log has now.
    void fit_command_lines();
    void fit_command_line(const QTextBlock& block);
    int text_width() const;
    int stamp_column_width() const;
    void fit_stamp_column();
    void paint_stamps(QPaintEvent* event);

    QWidget* stamps_ = nullptr;

    bool own_only_ = false;
    int fitted_width_ = -1; // the width the command lines were last cut to
    bool follow_end_ = true;
    bool adjusting_ = false; // our own scrolling, not the user's
};

} // namespace corvane::app_gui
