#pragma once

#include <QPlainTextEdit>
#include <QStringList>
#include <QTime>

#include <optional>

class QMenu;

namespace corvane::app_gui {

// The run log: read-only to the user, newest line last, at most MAX_LINES lines. Appending the
// 800th line pushes out the first, and so on one for one. It follows its end, through new lines
// and resizing alike, unless the user has scrolled away from it; it scrolls from the keyboard.
// Time stamps stand in a column of their own left of the text, so a long line wraps under its
// text rather than under its time; copied and saved lines carry their stamps.
class RunLog : public QPlainTextEdit {
    Q_OBJECT

public:
    static constexpr int MAX_LINES = 799;

    explicit RunLog(QWidget* parent = nullptr);

    // Appends lines in one edit, all with the same time stamp when one is given. Lines that the
    // limit would push out within the same batch are never laid out, so a flood costs no more
    // than 799 lines.
    void append_lines(QStringList lines, std::optional<QTime> stamp = std::nullopt);
    void clear_lines();

    // Each line as "HH:mm:ss  text" (text alone for a line appended without a stamp).
    QStringList lines() const;

    // The log's own context menu: Qt's copy and select-all, then copy all, save and clear.
    QMenu* make_context_menu();

Q_SIGNALS:
    void save_requested();
    void clear_requested();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    QMimeData* createMimeDataFromSelection() const override;

private:
    void keep_end_in_view();
    int stamp_column_width() const;
    void fit_stamp_column();
    void paint_stamps(QPaintEvent* event);

    QWidget* stamps_ = nullptr;

    bool follow_end_ = true;
    bool adjusting_ = false; // our own scrolling, not the user's
};

} // namespace corvane::app_gui
