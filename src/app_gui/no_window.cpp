#include "app_gui/app_gui.hpp"

#include <iostream>

namespace corvane::app_gui {

// Built when the window is left out (-DCORVANE_GUI=OFF): the command line still works.
int run_gui(long long) {
    std::cerr << "此版本未包含图形界面 (built without the window); 请使用命令行选项, 见 --help\n";
    return 1;
}

} // namespace corvane::app_gui
