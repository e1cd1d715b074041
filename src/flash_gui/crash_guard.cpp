#include "flash_gui/window_entry.hpp"

#include "common/crash_log.hpp"

#include <exception>
#include <iostream>
#include <typeinfo>

#if defined(__GNUG__)
#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#endif

namespace corvane::flash_gui {
namespace {

std::string type_name(const std::type_info& type) {
#if defined(__GNUG__)
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    if (status == 0 && demangled)
        return demangled.get();
#endif
    return type.name();
}

std::string current_error_report() {
    try {
        throw;
    } catch (const std::exception& e) {
        return type_name(typeid(e)) + ": " + e.what();
    } catch (...) {
        return "unknown error";
    }
}

} // namespace

int run_guarded(const std::function<int()>& open, const std::filesystem::path& crash_dir) {
    try {
        return open();
    } catch (...) {
        const std::string report = "窗口无法打开, 程序已退出。\n" + current_error_report();
        write_crash_log(crash_dir, report);
        std::cerr << report << "\n";
        return 1;
    }
}

} // namespace corvane::flash_gui
