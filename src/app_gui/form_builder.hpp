#pragma once

#include "app_gui/bound_field.hpp"
#include "config/config.hpp"

#include <QComboBox>
#include <QString>
#include <QStringList>
#include <QToolButton>

#include <functional>
#include <optional>
#include <utility>

class QMimeData;

class QBoxLayout;
class QFrame;
class QPushButton;
class QWidget;

namespace corvane::app_gui {

// The one local file or folder a drag from the file manager carries, else empty.
QString dropped_path(const QMimeData* data);
// Dropping a file on the widget sets the field to its path.
void accept_file_drops(QWidget* target, Field& field);

// A combo box whose arrow is drawn inside its rounded border: the style sheet's border would
// otherwise leave the arrow to an old raised button box that sticks out of it.
class ArrowCombo : public QComboBox {
public:
    using QComboBox::QComboBox;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A drop-down button beside an entry, drawn like the combo boxes' arrow: it opens its menu.
class ChevronButton : public QToolButton {
public:
    explicit ChevronButton(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A push button of the window: named, with a hand cursor, never a dialog's default. A fixed
// height holds over the style sheet's padding.
QPushButton* button(const QString& caption, QWidget* parent, const char* name, int w = 0,
                    int h = 0);

// What a field row holds: an entry, or a combo box offering values.
struct WidgetKind {
    enum class Type { Entry, ReadOnlyCombo, EditableCombo } type = Type::Entry;
    QStringList values;
    bool disabled = false;
    std::function<void()> on_pick; // a value picked from a combo box's list

    static WidgetKind combo(Type type, QStringList values, std::function<void()> on_pick = {}) {
        WidgetKind k;
        k.type = type;
        k.values = std::move(values);
        k.on_pick = std::move(on_pick);
        return k;
    }
    static WidgetKind shown_only() {
        WidgetKind k;
        k.disabled = true;
        return k;
    }
};

// A button and what it runs; name is its object name and the handler's name in error reports.
struct Action {
    QString caption;
    const char* name = nullptr;
    std::function<void()> run;
};

// Builds the cards and labelled rows of the window and its tool dialogs. Every widget it makes
// for a field is bound to it and carries the field's key as its object name.
class FormBuilder {
public:
    explicit FormBuilder(const Fields& fields) : fields_(fields) {}

    struct Card {
        QFrame* frame;
        QWidget* content; // a vertical layout, for the card's rows
    };
    // A titled card; at the right of its title an optional button and a label showing a field.
    Card _card(QWidget* parent, const QString& title, const std::optional<Action>& action = {},
               Field* label_field = nullptr) const;
    // A card's title row: the title, a stretch, then the button and the label.
    static QBoxLayout* header_of(QFrame* card);

    // A row of label and entry, with a 56 px "浏览" button when browse runs something.
    QWidget* _field(QWidget* parent, const QString& label, config::Key key,
                    const char* browse_name = nullptr, std::function<void()> browse = {}) const;

    // A row of two labelled widgets; the second one 200 px wide unless width2 says otherwise.
    std::pair<QWidget*, QWidget*> _field_pair(QWidget* parent, const QString& label1,
                                              config::Key key1, const QString& label2,
                                              config::Key key2, const WidgetKind& kind1 = {},
                                              const WidgetKind& kind2 = {}, int width2 = 0) const;

private:
    QWidget* _mk_widget(QWidget* parent, const WidgetKind& kind, config::Key key) const;

    const Fields& fields_;
};

} // namespace corvane::app_gui
