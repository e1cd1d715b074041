#pragma once

#include "flash_gui/options.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace corvane::flash_gui {

// Creates the directory that will hold path, with its missing ancestors, and returns those it
// created, the deepest first.
std::vector<std::filesystem::path> _ensure_parent(const std::filesystem::path& path);

int run_pad(const Options& args);
int run_merge(const Options& args);
// Prints a firmware file's format, segments, size and CRC-32; touches no device.
int run_info(const Options& args);

// The device operations; each returns OpenOCD's exit status (or -1 when it cannot start).
int run_device_operation(const Options& args);

} // namespace corvane::flash_gui
