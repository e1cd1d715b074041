#pragma once

namespace corvane::app_gui {

// Opens the main window and runs its event loop until the window is destroyed. With
// auto_close > 0 the window closes itself after that many seconds. Returns the exit status.
int run_gui(long long auto_close = 0);

} // namespace corvane::app_gui
