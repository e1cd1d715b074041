#pragma once

#include "flash_gui/options.hpp"

#include <filesystem>
#include <stdexcept>
#include <string>

namespace corvane::flash_gui {

// Ends a command-line operation: the message goes to the error stream and the program ends
// with status 1.
class StopError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Creates the directory that will hold path, with its missing ancestors.
void _ensure_parent(const std::filesystem::path& path);

int run_pad(const Options& args);
int run_merge(const Options& args);

// The device operations; each returns OpenOCD's exit status (or -1 when it cannot start).
int run_device_operation(const Options& args);

} // namespace corvane::flash_gui
