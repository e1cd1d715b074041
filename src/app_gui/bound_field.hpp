#pragma once

#include "config/config.hpp"

#include <nlohmann/json.hpp>

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <string>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;

namespace corvane::app_gui {

// One observable setting: the value the user currently sees, whichever widget shows it.
// Every write is announced, also a write of the same value, so watchers see code and user
// writes alike.
class Field : public QObject {
    Q_OBJECT

public:
    enum class Kind { Text, Flag, List };

    Field(Kind kind, QObject* parent = nullptr) : QObject(parent), kind_(kind) {}

    // A flag for a stored boolean, a list of texts for a stored array (its strings), text for
    // anything else (numbers as their decimal text).
    static Field* from_json(const nlohmann::ordered_json& value, QObject* parent);

    Kind kind() const { return kind_; }
    QString text() const;
    bool flag() const;
    std::string utf8() const { return text().toStdString(); }
    QStringList list() const { return list_; }

    void set_text(const QString& text);
    void set_flag(bool on);
    void set_list(const QStringList& entries);

    // The value as the settings file keeps it: a boolean for a flag, an array for a list, a
    // string otherwise.
    nlohmann::ordered_json to_json() const;

Q_SIGNALS:
    void written();

private:
    Kind kind_;
    QString text_;
    bool flag_ = false;
    QStringList list_;
};

// The window's fields, one for each settings key. The main window and every tool dialog show
// the same ones, so what is typed anywhere shows everywhere and is saved with the settings.
class Fields {
public:
    // Fields of the owner, holding the stored values.
    Fields(const config::Settings& values, QObject* owner);

    Field& operator[](config::Key key) const;
    // Every field's value into the record, as the settings file keeps it.
    void store(config::Settings& record) const;

private:
    std::map<std::string, Field*, std::less<>> by_key_;
};

// Two-way bindings; a widget shows the field at once and follows it from then on. Only user
// actions write back (typing, picking, clicking), so a field never echoes into itself.
void bind(Field& field, QLineEdit* edit);
void bind(Field& field, QComboBox* combo); // editable: its text; read-only: the picked entry
void bind(Field& field, QCheckBox* box);
void bind(Field& field, QLabel* label); // shows only

} // namespace corvane::app_gui
