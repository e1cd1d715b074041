#pragma once

#include <filesystem>
#include <functional>

namespace corvane::flash_gui {

// Runs open() under the crash guard: an error escaping it writes crash.log in crash_dir (time
// stamp, then the error's report), goes to the error stream and gives status 1.
int run_guarded(const std::function<int()>& open, const std::filesystem::path& crash_dir);

// Opens the main window, kept in a module beside the executable so that command-line runs
// never pay for loading Qt, and runs it under the crash guard until it closes.
int open_window(long long auto_close_seconds, const std::filesystem::path& program_dir);

} // namespace corvane::flash_gui
