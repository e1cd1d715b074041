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

// Reads a whole file; throws FileError with the system's reason, also when the file holds more
// than max_size bytes (it is never read past that).
std::vector<std::uint8_t> read_file(const std::filesystem::path& path,
                                    std::uint64_t max_size = UINT64_MAX);

// Writes a whole file so that a failure never leaves it half-written: a missing or plain file
// (a regular file with one name) is replaced through a temporary beside it, keeping the old
// file's mode; a symbolic link is followed and its target replaced; anything else (a device, a
// FIFO, a file with several hard links) is written in place. Throws FileError naming path.
void write_file_atomic(const std::filesystem::path& path, std::string_view data);
void write_file_atomic(const std::filesystem::path& path, const std::vector<std::uint8_t>& data);

// For output another program writes (an OpenOCD dump): a short, recognisable name
// (".corvane-<pid>-<n>.tmp") in the directory where the output will end up. Temporaries of
// this kind that a killed run left behind there long ago are removed on the way.
std::filesystem::path temporary_beside(const std::filesystem::path& target);
// Puts a finished temporary in the target's place by the rules of write_file_atomic and
// removes it, whatever happens. Throws FileError naming target.
void commit_temporary(const std::filesystem::path& temporary, const std::filesystem::path& target);
// Removes a temporary that is not wanted; never fails.
void discard_temporary(const std::filesystem::path& temporary);

} // namespace corvane
