#pragma once

#include <QLabel>
#include <QString>

#include <functional>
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

// Runs a handler as the event loop would: an exception is reported on the error stream under
// the handler's name, and the window goes on.
void run_handler(const char* name, const std::function<void()>& fn);

// The handler wrapped so, for a signal to call.
std::function<void()> guarded(const char* name, std::function<void()> fn);

} // namespace corvane::app_gui
