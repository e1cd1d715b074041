#pragma once

#include <QString>

namespace corvane::app_gui {

// A message for the user, Chinese first: the firmware readers and the merge layout speak
// English, so what they say gets a Chinese sentence with what to do in front of it, and follows
// as the detail. A message that already starts in Chinese is left as it is.
QString in_chinese(const QString& message);
// The same on one line: for labels and the run log.
QString in_chinese_line(const QString& message);

} // namespace corvane::app_gui
