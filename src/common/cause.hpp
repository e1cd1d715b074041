#pragma once

#include <span>
#include <string_view>

namespace corvane {

// Why an operation failed. The identifiers are a contract with scripts (JSON output, README):
// never rename one.
enum class Cause {
    none,
    no_probe,
    probe_busy,
    target_not_answering,
    wrong_chip,
    read_protected,
    not_erased,
    verify_mismatch,
    outside_flash,
    file_error,
    openocd_missing,
    stopped,
    invalid_argument,
    usage_error,
    duplicate_board,
    unknown,
    differs,
    not_blank,
    port_unavailable,
    no_receiver,
    receiver_cancelled,
    transfer_failed,
};

struct CauseInfo {
    Cause cause;
    std::string_view id;    // stable lower-case identifier
    std::string_view label; // a few Chinese words for the status bar
    std::string_view hint;  // what to do, in Chinese
};

const CauseInfo& cause_info(Cause cause);
// Every cause but none, in the order the README lists them.
std::span<const CauseInfo> all_causes();

} // namespace corvane
