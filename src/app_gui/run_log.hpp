#pragma once

#include <QPlainTextEdit>
#include <QStringList>

class QMenu;

namespace corvane::app_gui {

// The run log: read-only to the user, newest line last, at most MAX_LINES lines. Appending the
// 800th line pushes out the first, and so on one for one. It follows its end, through new lines
// and resizing alike, unless the user has scrolled away from it; it scrolls from the keyboard.
class RunLog : public QPlainTextEdit {
    Q_OBJECT

public:
    static constexpr int MAX_LINES = 799;

    explicit RunLog(QWidget* parent = nullptr);

    // Appends lines in one edit. Lines that the limit would push out within the same batch are
    // never laid out, so a flood costs no more than 799 lines.
    void append_lines(QStringList lines);
    void clear_lines();

    QStringList lines() const;

    // The log's own context menu: Qt's copy and select-all, then copy all, save and clear.
    QMenu* make_context_menu();

Q_SIGNALS:
    void save_requested();
    void clear_requested();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void keep_end_in_view();

    bool follow_end_ = true;
    bool adjusting_ = false; // our own scrolling, not the user's
};

} // namespace corvane::app_gui
