#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace corvane {

// Reads a whole file; throws FileError with the system's reason.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path);

// Writes a whole file through a temporary file in the same directory that is renamed over
// the target, so a failure part-way never leaves a half-written file and an existing file
// survives untouched. Throws FileError.
void write_file_atomic(const std::filesystem::path& path, std::string_view data);
void write_file_atomic(const std::filesystem::path& path, const std::vector<std::uint8_t>& data);

} // namespace corvane
