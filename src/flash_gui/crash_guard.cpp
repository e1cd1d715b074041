#include "flash_gui/window_entry.hpp"

#include "common/file_io.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>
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

void write_crash_log(const std::filesystem::path& dir, const std::string& report) {
    const std::time_t now = std::time(nullptr);
    const std::string text = fmt::format("{:%Y-%m-%d %H:%M:%S}\n{}\n", fmt::localtime(now), report);
    try {
        write_file_atomic(dir / "crash.log", text);
    } catch (...) {
        // The crash itself is what the user must see; a log that cannot be written is not.
    }
}

} // namespace

int run_guarded(const std::function<int()>& open, const std::filesystem::path& crash_dir) {
    try {
        return open();
    } catch (...) {
        const std::string report = current_error_report();
        write_crash_log(crash_dir, report);
        std::cerr << report << "\n";
        return 1;
    }
}

} // namespace corvane::flash_gui
