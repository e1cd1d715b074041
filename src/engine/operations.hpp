#pragma once

#include "openocd_runner/commands.hpp"
#include "openocd_runner/operation.hpp"
#include "openocd_runner/page_scripts.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::engine {

using openocd_runner::Operation;

struct OperationRequest;

// What a script builder is given besides the request: the names only the engine knows.
struct ScriptInputs {
    const OperationRequest& request;
    std::string dump;                      // a read's temporary, where OpenOCD writes
    std::optional<std::int64_t> image_end; // the address after a flash's firmware, when read
    const openocd_runner::PagePlan* plan = nullptr; // the pages of a compare or only-changed flash
};

// One device operation: how scripts and the window name it, what it needs and does, and its
// OpenOCD script. Adding an operation is one row, one builder and its texts.
struct OperationRow {
    Operation operation;
    std::string_view name;  // in JSON results: "detect", "flash", ...
    std::string_view title; // the window's caption and the command line's heading: "检测设备"
    bool needs_firmware = false;
    bool changes_flash = false;
    bool writes_file = false;      // OpenOCD writes a dump that becomes the output
    std::string_view success_note; // said after a success that changed something
    openocd_runner::Script (*script)(const ScriptInputs&) = nullptr;
};

std::span<const OperationRow> operation_table();
const OperationRow& operation_row(Operation operation);
// No row for a name no operation has.
const OperationRow* find_operation(std::string_view name);

} // namespace corvane::engine
