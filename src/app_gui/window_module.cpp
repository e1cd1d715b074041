// The window as a loadable module: the executable loads it only when the window opens.
#include "app_gui/app_gui.hpp"

#if defined(_WIN32)
#define CORVANE_EXPORT __declspec(dllexport)
#else
#define CORVANE_EXPORT __attribute__((visibility("default")))
#endif

extern "C" CORVANE_EXPORT int corvane_run_gui(long long auto_close) {
    return corvane::app_gui::run_gui(auto_close);
}
