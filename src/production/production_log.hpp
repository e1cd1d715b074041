#pragma once

#include "common/platform.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::production {

// One board through the production station, as its row in the log.
struct BoardRecord {
    std::string probe_serial; // may be empty
    // The three words of the 96-bit unique id, read at 0x1FFFF7AC, 0x1FFFF7B0 and 0x1FFFF7B4.
    std::array<std::uint32_t, 3> unique_id{};
    std::uint32_t device_id = 0;
    std::int64_t flash_size = 0; // bytes
    std::string image_file;
    std::uint32_t image_crc32 = 0;
    std::optional<std::uint64_t> serial_number;
    bool passed = false;
    std::string cause_id; // empty on a pass
    // Milliseconds of each phase; none when unknown (the run ended before it).
    std::optional<std::int64_t> erase_ms;
    std::optional<std::int64_t> program_ms;
    std::optional<std::int64_t> verify_ms;
    std::optional<std::int64_t> total_ms;
};

// The unique id as the log writes it: 24 upper-case hex digits, the word at the lowest address
// first, each word most significant digit first (the words as numbers, in address order).
std::string unique_id_text(const std::array<std::uint32_t, 3>& words);

// Local time with its UTC offset, ISO 8601 to the second: "2026-12-14T20:31:05+08:00".
std::string local_timestamp(std::chrono::system_clock::time_point when);

// The log a run writes when none is given: "production-YYYYMMDD.csv" (local date) in the
// working folder.
std::filesystem::path
default_log_path(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The header line of the log, without its line end.
inline constexpr std::string_view LOG_HEADER =
    "local_time,station,probe_serial,unique_id,device_id,flash_size,image_file,image_crc32,"
    "serial_number,result,cause_id,erase_ms,program_ms,verify_ms,total_ms,corvane_version";

// The production log: CSV (RFC 4180, CRLF line ends, UTF-8 with a byte order mark, so Excel
// on a Chinese Windows reads it right), one row per board, appended and synced, never
// rewritten.
class ProductionLog {
public:
    // Opens the log at path, creating it with its header when it is missing or empty. An
    // existing log whose last row lacks its line end (a write cut short) gets it, so the next
    // row starts on a line of its own. Throws FileError for a log whose header is not this
    // version's (rows of another layout are never mixed in) and for a failed read or write.
    explicit ProductionLog(std::filesystem::path path, std::string station = host_name());

    const std::filesystem::path& path() const { return path_; }

    // Appends the board's row and has it on the disk before returning. Throws FileError.
    void append(const BoardRecord& board,
                std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

    // The unique ids (as unique_id_text writes them) of the boards that have a complete PASS row
    // in the log, for refusing a board programmed before.
    std::set<std::string> passed_unique_ids() const;

private:
    std::filesystem::path path_;
    std::string station_;
};

} // namespace corvane::production
