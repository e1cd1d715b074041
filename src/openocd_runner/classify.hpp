#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::openocd_runner {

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
    unknown,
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

// What one run's lines told, gathered while they pass: a few values, never the lines.
struct RunFacts {
    Cause sign = Cause::none; // the first failure sign seen
    std::string sign_hint;    // a hint more precise than the cause's own, when the line gave one
    bool data_skipped = false;
    bool wrong_chip = false;
    std::optional<std::uint32_t> device_id;
    std::optional<std::int64_t> flash_size; // bytes, as the chip reported it
    std::optional<bool> read_protected;
    std::optional<std::int64_t> bytes_written;
    std::optional<std::int64_t> bytes_verified;
    std::optional<std::int64_t> bytes_dumped;
    std::optional<std::uint32_t> first_mismatch;
    std::optional<std::uint32_t> skipped_address;
    std::string unopened_file;
};

// Reads a run's output line by line; only the worker (or whoever feeds it) touches it.
class RunReader {
public:
    void see(std::string_view line);
    const RunFacts& facts() const { return facts_; }

private:
    void note_sign(Cause cause, std::string hint = {});
    RunFacts facts_;
};

// How a run ended.
struct Verdict {
    // OpenOCD's status, except that a run OpenOCD called a success whose lines show data left
    // unwritten or another chip is a failure with status 1.
    int status = 0;
    Cause cause = Cause::none;
    std::string hint; // empty when the run succeeded
    bool ok() const { return status == 0; }
};

Verdict judge(const RunFacts& facts, int status, bool stop_requested = false);

} // namespace corvane::openocd_runner
