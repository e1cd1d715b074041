#include "app_gui/form_builder.hpp"

#include "app_gui/theme.hpp"
#include "app_gui/widget_helpers.hpp"

#include <QAbstractItemView>
#include <QComboBox>
#include <QDir>
#include <QDropEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QUrl>
#include <QVBoxLayout>

namespace corvane::app_gui {

namespace {

// The start of a field row: 4 px above, its label 150 px wide at the left.
QHBoxLayout* field_row_with_label(QWidget* row, const QString& text) {
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 4, 0, 0);
    h->setSpacing(0);
    QLabel* l = label(text, row);
    l->setFixedWidth(150);
    h->addWidget(l);
    return h;
}

void add_row(QWidget* parent, QWidget* row) {
    if (parent->layout())
        parent->layout()->addWidget(row);
}

// Enter presses the focused button as Space does, as Windows users expect; Qt's own buttons
// take only Space outside a dialog's default button.
class PushButton : public QPushButton {
public:
    using QPushButton::QPushButton;

protected:
    void keyPressEvent(QKeyEvent* event) override {
        if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
            event->modifiers() == Qt::NoModifier) {
            if (isEnabled())
                click();
            event->accept();
            return;
        }
        QPushButton::keyPressEvent(event);
    }
};

// A file (or folder) dropped from the file manager onto an entry becomes its field's value.
class FileDrop : public QObject {
public:
    FileDrop(Field& field, QObject* parent) : QObject(parent), field_(field) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove) {
            auto* drag = static_cast<QDropEvent*>(event);
            if (!dropped_path(drag->mimeData()).isEmpty()) {
                drag->acceptProposedAction();
                return true;
            }
        } else if (event->type() == QEvent::Drop) {
            auto* drop = static_cast<QDropEvent*>(event);
            const QString path = dropped_path(drop->mimeData());
            if (!path.isEmpty()) {
                field_.set_text(path);
                drop->acceptProposedAction();
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    Field& field_;
};

} // namespace

QString dropped_path(const QMimeData* data) {
    if (!data || !data->hasUrls() || data->urls().size() != 1 ||
        !data->urls().front().isLocalFile())
        return {};
    return QDir::toNativeSeparators(data->urls().front().toLocalFile());
}

void accept_file_drops(QWidget* target, Field& field) {
    target->setAcceptDrops(true);
    target->installEventFilter(new FileDrop(field, target));
}

namespace {

void paint_chevron(QWidget* on, QPointF centre) {
    QPainter p(on);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor ink = on->isEnabled() ? on->palette().color(QPalette::Text)
                                       : on->palette().color(QPalette::Disabled, QPalette::Text);
    QPainterPath chevron;
    chevron.moveTo(centre.x() - 4.5, centre.y() - 2.0);
    chevron.lineTo(centre.x(), centre.y() + 2.5);
    chevron.lineTo(centre.x() + 4.5, centre.y() - 2.0);
    p.setPen(QPen(ink, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(chevron);
}

} // namespace

void ArrowCombo::paintEvent(QPaintEvent* event) {
    QComboBox::paintEvent(event);
    paint_chevron(this, QPointF(width() - 14.0, height() / 2.0));
}

ChevronButton::ChevronButton(QWidget* parent) : QToolButton(parent) {
    setPopupMode(QToolButton::InstantPopup);
    setCursor(Qt::PointingHandCursor);
}

void ChevronButton::paintEvent(QPaintEvent* event) {
    QToolButton::paintEvent(event);
    paint_chevron(this, QPointF(width() / 2.0, height() / 2.0));
}

QPushButton* button(const QString& caption, QWidget* parent, const char* name, int w, int h) {
    auto* b = new PushButton(caption, parent);
    b->setObjectName(name);
    b->setCursor(Qt::PointingHandCursor);
    // In a dialog, Enter in a field would otherwise press the first button: a file chooser.
    b->setAutoDefault(false);
    if (w > 0)
        b->setFixedWidth(w);
    if (h > 0) {
        b->setFixedHeight(h);
        b->setProperty("fixed_height", h); // the style sheet keeps it over its padding
    }
    return b;
}

FormBuilder::Card FormBuilder::_card(QWidget* parent, const QString& title,
                                     const std::optional<Action>& action,
                                     Field* label_field) const {
    auto* card = new QFrame(parent);
    card->setObjectName("card");
    auto* outer = new QVBoxLayout(card);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(12, 8, 12, 0);
    header->setSpacing(8);
    QLabel* title_label = label(title, card);
    title_label->setFont(BOLD());
    header->addWidget(title_label);
    header->addStretch(1);
    if (action) {
        QPushButton* b = button(action->caption, card, action->name, 72);
        QObject::connect(b, &QPushButton::clicked, b, guarded(action->name, action->run));
        header->addWidget(b);
    }
    if (label_field) {
        QLabel* l = label({}, card, "muted");
        l->setObjectName("lbl_toolchain");
        bind(*label_field, l);
        header->addWidget(l);
    }
    outer->addLayout(header);

    auto* content = new QWidget(card);
    auto* inner = new QVBoxLayout(content);
    inner->setContentsMargins(12, 2, 12, 10);
    inner->setSpacing(0);
    outer->addWidget(content, 1);
    return {card, content};
}

QBoxLayout* FormBuilder::header_of(QFrame* card) {
    return static_cast<QBoxLayout*>(card->layout()->itemAt(0)->layout());
}

QWidget* FormBuilder::_mk_widget(QWidget* parent, const WidgetKind& kind, config::Key key) const {
    Field& field = fields_[key];
    QWidget* w = nullptr;
    if (kind.type == WidgetKind::Type::Entry) {
        auto* edit = new QLineEdit(parent);
        bind(field, edit);
        w = edit;
    } else {
        auto* combo = new ArrowCombo(parent);
        combo->setEditable(kind.type == WidgetKind::Type::EditableCombo);
        // A typed value is the field's, not a new entry of the offered list.
        combo->setInsertPolicy(QComboBox::NoInsert);
        // The style sheet's list colours apply to a styled delegate only.
        combo->setItemDelegate(new QStyledItemDelegate(combo));
        combo->addItems(kind.values);
        // Sized by a few characters, not by its longest entry: the longest entry in a wide
        // font would push the cards out of a laptop's screen. The list still shows it whole.
        combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        combo->setMinimumContentsLength(8);
        combo->view()->setMinimumWidth(combo->view()->sizeHintForColumn(0) + 24);
        bind(field, combo);
        if (kind.on_pick)
            QObject::connect(combo, &QComboBox::activated, combo, guarded("pick", kind.on_pick));
        w = combo;
    }
    w->setObjectName(q(key.name()));
    w->setEnabled(!kind.disabled);
    return w;
}

QWidget* FormBuilder::_field(QWidget* parent, const QString& text, config::Key key,
                             const char* browse_name, std::function<void()> browse) const {
    auto* row = new QWidget(parent);
    QHBoxLayout* h = field_row_with_label(row, text);
    QWidget* entry = _mk_widget(row, {}, key);
    h->addWidget(entry, 1);
    if (browse) {
        accept_file_drops(entry, fields_[key]);
        h->addSpacing(6);
        QPushButton* b = button("浏览", row, browse_name, 56);
        QObject::connect(b, &QPushButton::clicked, b, guarded(browse_name, std::move(browse)));
        h->addWidget(b);
    }
    add_row(parent, row);
    return row;
}

std::pair<QWidget*, QWidget*> FormBuilder::_field_pair(QWidget* parent, const QString& label1,
                                                       config::Key key1, const QString& label2,
                                                       config::Key key2, const WidgetKind& kind1,
                                                       const WidgetKind& kind2, int width2) const {
    auto* row = new QWidget(parent);
    QHBoxLayout* h = field_row_with_label(row, label1);
    QWidget* w1 = _mk_widget(row, kind1, key1);
    h->addWidget(w1, 1);
    QLabel* l2 = label(label2, row);
    l2->setFixedWidth(90);
    l2->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    h->addWidget(l2);
    h->addSpacing(4);
    QWidget* w2 = _mk_widget(row, kind2, key2);
    // Without a width of its own the second widget gets one wide enough for an interface file;
    // a negative width lets it share the row, twice the first one's share.
    if (width2 < 0) {
        w2->setMinimumWidth(200);
        h->setStretchFactor(w1, 1);
        h->addWidget(w2, 2);
    } else {
        w2->setFixedWidth(width2 > 0 ? width2 : 200);
        h->addWidget(w2);
    }
    add_row(parent, row);
    return {w1, w2};
}

} // namespace corvane::app_gui
