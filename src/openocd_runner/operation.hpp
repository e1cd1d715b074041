#pragma once

namespace corvane::openocd_runner {

// The device operations: what the classifier judges a run by, and the rows of the engine's
// operation table.
enum class Operation {
    detect,
    flash,
    erase,
    read,
    reset,
    unlock,
    lock,
    compare,
    blank_check,
    option_bytes
};

} // namespace corvane::openocd_runner
