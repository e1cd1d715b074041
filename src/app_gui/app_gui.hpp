#pragma once

#include <filesystem>

class QTranslator;

namespace corvane::app_gui {

// Qt's own texts (context menus, file dialogs, the overwrite question) in Chinese:
// qtbase_zh_CN.qm from the folder "translations" beside the executable, else from Qt's
// installation. The translator installed, or null when neither has the file.
QTranslator* load_qt_translations(const std::filesystem::path& program_dir);

// Opens the main window and runs its event loop until the window is destroyed. With
// auto_close > 0 the window closes itself after that many seconds. Returns the exit status.
int run_gui(long long auto_close = 0);

} // namespace corvane::app_gui
