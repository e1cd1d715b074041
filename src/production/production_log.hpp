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

// One board's row as the log writes it, with its line end. local_time as local_timestamp().
std::string log_row(const BoardRecord& board, std::string_view station,
                    std::string_view local_time);

// A whole log: its byte order mark, its header and the rows.
std::string whole_log(const std::vector<std::string>& rows);

// A complete row of an existing log, as it was written.
struct LoggedRow {
    BoardRecord record;
    std::string local_time;
    std::string station;
};

// The complete rows of a log (a row cut short says nothing sure about its board), oldest first.
// Throws FileError when it cannot be read.
std::vector<LoggedRow> read_log_rows(const std::filesystem::path& path);

// Throws FileError, as ProductionLog would, for a log that cannot be used: no regular file,
// read-only, a header of another layout. Writes nothing.
void check_log(const std::filesystem::path& path);

// The production log: CSV (RFC 4180, CRLF line ends, UTF-8 with a byte order mark, so Excel
// on a Chinese Windows reads it right), one row per board, appended and synced. The rows come
// from the ledger, which holds them all: what a crash or a full disk cut off the log is written
// again from there.
class ProductionLog {
public:
    // Opens the log at path, creating it with its header when it is missing or empty; stations
    // sharing the log open it under the ledger's lock. A header
    // torn by a crash (part of it, or NUL bytes) is written afresh and lost_rows() says the rows
    // must be written again; a last row cut short is dropped (its board is written again from
    // the ledger). Throws FileError for a path that is no regular file, a log whose header is
    // not this version's (rows of another layout are never mixed in) and a failed read or
    // write.
    explicit ProductionLog(std::filesystem::path path);

    const std::filesystem::path& path() const { return path_; }
    bool lost_rows() const { return lost_rows_; }

    // Appends the rows (log_row()) that are not already the log's last ones, mending a row cut
    // short first, and has them on the disk before returning. Throws FileError: what was
    // written then may be cut, which the next append mends.
    void append(const std::vector<std::string>& rows);

private:
    std::filesystem::path path_;
    bool lost_rows_ = false;
};

} // namespace corvane::production
