#include "app_gui/widget_helpers.hpp"

#include <exception>
#include <iostream>

namespace corvane::app_gui {

void run_handler(const char* name, const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        std::cerr << "Exception in " << name << ": " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "Exception in " << name << ": unknown error" << std::endl;
    }
}

std::function<void()> guarded(const char* name, std::function<void()> fn) {
    return [name, fn = std::move(fn)] { run_handler(name, fn); };
}

} // namespace corvane::app_gui
