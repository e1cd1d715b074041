#pragma once

#include <filesystem>
#include <string_view>

namespace corvane {

// For records that must survive a power cut or a kill the moment the call returns (a number
// handed out, a board logged): the data and the directory entry naming it are on the disk.

// Has the entries of a directory (a file just created or renamed in it) on the disk. Windows
// keeps them with the file operation itself (write-through renames), so there it does nothing.
// Throws FileError naming dir.
void sync_directory(const std::filesystem::path& dir);

// write_file_atomic, and then the directory entry of the replaced file is synced as well, so
// after a crash the path holds either the old data or the new, never neither.
void write_file_durable(const std::filesystem::path& path, std::string_view data);

// Appends data at the end of the file (created when missing) and syncs it before returning.
// Throws FileError naming path.
void append_durable(const std::filesystem::path& path, std::string_view data);

} // namespace corvane
