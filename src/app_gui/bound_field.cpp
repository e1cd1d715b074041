#include "app_gui/bound_field.hpp"

#include "config/config.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

#include <stdexcept>

namespace corvane::app_gui {

Field* Field::from_json(const nlohmann::ordered_json& value, QObject* parent) {
    if (value.is_boolean()) {
        auto* f = new Field(Kind::Flag, parent);
        f->flag_ = value.get<bool>();
        return f;
    }
    if (value.is_array()) {
        auto* f = new Field(Kind::List, parent);
        for (const auto& entry : value)
            if (entry.is_string())
                f->list_ << QString::fromStdString(entry.get<std::string>());
        return f;
    }
    auto* f = new Field(Kind::Text, parent);
    f->text_ = QString::fromStdString(config::value_text(value));
    return f;
}

Fields::Fields(const config::Settings& values, QObject* owner) {
    for (const config::Key key : config::KEYS)
        by_key_[key.str()] = Field::from_json(config::setting(values, key), owner);
}

Field& Fields::operator[](config::Key key) const {
    const auto it = by_key_.find(key.name());
    if (it == by_key_.end()) // a key constant left out of KEYS
        throw std::logic_error("no field for settings key " + key.str());
    return *it->second;
}

void Fields::store(config::Settings& record) const {
    for (const auto& [name, field] : by_key_)
        record[name] = field->to_json();
}

QString Field::text() const {
    if (kind_ == Kind::Flag)
        return flag_ ? "1" : "0";
    return text_;
}

bool Field::flag() const {
    if (kind_ == Kind::Flag)
        return flag_;
    // A file that stores something else than a boolean here still gets a sensible box.
    const QString t = text_.trimmed().toLower();
    return t == "1" || t == "true" || t == "yes" || t == "on";
}

void Field::set_text(const QString& text) {
    if (kind_ == Kind::Flag)
        flag_ = !text.isEmpty() && text != "0";
    else
        text_ = text;
    Q_EMIT written();
}

void Field::set_list(const QStringList& entries) {
    list_ = entries;
    Q_EMIT written();
}

void Field::set_flag(bool on) {
    if (kind_ == Kind::Flag)
        flag_ = on;
    else
        text_ = on ? "1" : "0";
    Q_EMIT written();
}

nlohmann::ordered_json Field::to_json() const {
    if (kind_ == Kind::Flag)
        return flag_;
    if (kind_ == Kind::List) {
        auto entries = nlohmann::ordered_json::array();
        for (const QString& entry : list_)
            entries.push_back(entry.toStdString());
        return entries;
    }
    return text_.toStdString();
}

void bind(Field& field, QLineEdit* edit) {
    const auto show = [f = &field, edit] {
        if (edit->text() != f->text())
            edit->setText(f->text());
    };
    show();
    QObject::connect(&field, &Field::written, edit, show);
    QObject::connect(edit, &QLineEdit::textEdited, &field,
                     [f = &field](const QString& t) { f->set_text(t); });
}

namespace {

// A read-only list cannot select a value it does not offer, yet a settings file may hold one;
// it is shown as the list's placeholder with nothing selected.
void show_in_list(QComboBox* combo, const QString& value) {
    const int i = combo->findText(value);
    if (i >= 0) {
        if (combo->currentIndex() != i)
            combo->setCurrentIndex(i);
        return;
    }
    combo->setPlaceholderText(value);
    combo->setCurrentIndex(-1);
}

} // namespace

void bind(Field& field, QComboBox* combo) {
    if (combo->isEditable()) {
        const auto show = [f = &field, combo] {
            if (combo->currentText() != f->text())
                combo->setEditText(f->text());
        };
        show();
        QObject::connect(&field, &Field::written, combo, show);
        QObject::connect(combo->lineEdit(), &QLineEdit::textEdited, &field,
                         [f = &field](const QString& t) { f->set_text(t); });
    } else {
        show_in_list(combo, field.text());
        QObject::connect(&field, &Field::written, combo,
                         [f = &field, combo] { show_in_list(combo, f->text()); });
    }
    QObject::connect(combo, &QComboBox::activated, &field, [f = &field, combo](int index) {
        if (index >= 0)
            f->set_text(combo->itemText(index));
    });
}

void bind(Field& field, QCheckBox* box) {
    const auto show = [f = &field, box] {
        if (box->isChecked() != f->flag())
            box->setChecked(f->flag());
    };
    show();
    QObject::connect(&field, &Field::written, box, show);
    QObject::connect(box, &QCheckBox::clicked, &field, [f = &field](bool on) { f->set_flag(on); });
}

void bind(Field& field, QLabel* label) {
    label->setTextFormat(Qt::PlainText);
    const auto show = [f = &field, label] { label->setText(f->text()); };
    show();
    QObject::connect(&field, &Field::written, label, show);
}

} // namespace corvane::app_gui
