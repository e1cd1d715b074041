#pragma once

#include <QLabel>
#include <QString>

#include <string_view>

namespace corvane::app_gui {

// UTF-8 text from the core as Qt text.
inline QString q(std::string_view utf8) {
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

// A label that shows its text as typed, never as markup; role is a style-sheet property.
inline QLabel* label(const QString& text, QWidget* parent, const char* role = nullptr) {
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    if (role)
        l->setProperty(role, true);
    return l;
}

} // namespace corvane::app_gui
