#pragma once

#include <filesystem>
#include <string>

namespace corvane {

// Writes crash.log in dir: the local time as YYYY-MM-DD HH:MM:SS on the first line, then the
// report. A log that cannot be written is let go: the failure itself is what the user must see.
void write_crash_log(const std::filesystem::path& dir, const std::string& report);

} // namespace corvane
