#include "common/crash_log.hpp"

#include "common/file_io.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>

namespace corvane {

void write_crash_log(const std::filesystem::path& dir, const std::string& report) {
    const std::time_t now = std::time(nullptr);
    const std::string text = fmt::format("{:%Y-%m-%d %H:%M:%S}\n{}\n", fmt::localtime(now), report);
    try {
        write_file_atomic(dir / "crash.log", text);
    } catch (...) {
        // Nothing left to tell it to.
    }
}

} // namespace corvane
