#pragma once

#include <filesystem>

namespace corvane::flash_gui {

// Opens the main window and runs it until it closes. An unexpected failure writes crash.log
// in crash_dir, reports on the error stream and gives status 1.
int open_window(long long auto_close_seconds, const std::filesystem::path& crash_dir);

} // namespace corvane::flash_gui
