#pragma once

#include "production/serial_number.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace corvane::production {

// The serial numbers of a production run, kept in one small state file per folder (the log's),
// so that numbering goes on across runs and across the daily log files:
//   {"next": <the next number to give>, "pending": <the number taken but not yet logged, or null>}
// A number is on the disk as taken before take() returns it, so none is ever given twice, even
// when the process is killed right after.
class SerialCounter {
public:
    static constexpr std::string_view STATE_FILE = "production-serial.json";

    // Opens the numbering in folder (the current one when empty). The next number is the larger
    // of start.start and the stored one; a number the format cannot hold is refused when it is
    // to be taken. A missing
    // state file starts at start.start. Throws FileError for a state file that cannot be read or
    // is damaged: numbering never silently starts over, as that could repeat numbers.
    SerialCounter(const std::filesystem::path& folder, SerialStart start, RecordFormat format);

    const std::filesystem::path& state_path() const { return path_; }

    // A number a killed run had taken but not logged: it may be on a board, so it is never given
    // again. The caller logs it and settles it before the next take(), else the next run
    // reports it again.
    std::optional<std::uint64_t> burned() const { return burned_; }

    // Reserves the next number and returns it once the reservation is on the disk. Throws
    // ArgumentError when the format cannot hold the number or no number is left, FileError;
    // nothing is reserved then.
    std::uint64_t take();

    // The board with number n (or the burned number) is logged: it is no longer pending. A number
    // that is not pending is left as it is.
    void settle(std::uint64_t n);

private:
    void store(std::optional<std::uint64_t> pending);

    std::filesystem::path path_;
    std::uint64_t step_;
    RecordFormat format_;
    std::uint64_t next_;
    std::optional<std::uint64_t> pending_;
    std::optional<std::uint64_t> burned_;
};

} // namespace corvane::production
