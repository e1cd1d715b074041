#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace corvane {

// Existence tests that never throw: an empty, missing or unreadable path is neither.
bool is_file(const std::filesystem::path& path);
bool is_dir(const std::filesystem::path& path);
// The same for path text as users type it (UTF-8).
bool is_file_utf8(std::string_view utf8_path);
bool is_dir_utf8(std::string_view utf8_path);

// Reads a whole file; throws FileError with the system's reason.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path);

// Writes a whole file through a temporary file in the same directory that is renamed over
// the target, so a failure part-way never leaves a half-written file and an existing file
// survives untouched. Throws FileError.
void write_file_atomic(const std::filesystem::path& path, std::string_view data);
void write_file_atomic(const std::filesystem::path& path, const std::vector<std::uint8_t>& data);

} // namespace corvane
