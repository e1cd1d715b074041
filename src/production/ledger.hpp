#pragma once

#include "production/production_log.hpp"
#include "production/serial_number.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace corvane::production {

// A board as the ledger holds it: its log row, where that row goes and whether it is there.
struct LedgerBoard {
    std::int64_t id = 0;
    BoardRecord record;
    std::string local_time; // as the log writes it
    std::string station;
    std::string log; // the log the row belongs to, as its path was given
};

// What a ledger's settled boards came to. A board the user's stop cut short did not fail.
struct LedgerTally {
    std::int64_t passed = 0, failed = 0, stopped = 0;
    std::int64_t total() const { return passed + failed + stopped; }
};

// The production ledger: one SQLite database that every station on this computer shares (any
// number of processes), the truth of which numbers were given and which boards passed. A board's
// row is in it, with its number, before the board is touched, and settled in place after; the
// CSV log is written from it.
class Ledger {
public:
    static constexpr std::string_view FILE_NAME = "production.db";
    // Where a station kept its numbering before it had a ledger: {"next": N, "pending": N|null}.
    static constexpr std::string_view OLD_STATE_FILE = "production-serial.json";

    // Opens the ledger at path, creating it when missing. Throws FileError for a folder on a
    // network drive (SQLite's locks are not safe there), a path that is no regular file and a
    // file that is no ledger.
    explicit Ledger(const std::filesystem::path& path);
    ~Ledger();
    Ledger(const Ledger&) = delete;
    Ledger& operator=(const Ledger&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Whether this open made the file: only then is an older station's numbering imported.
    bool created() const { return created_; }

    // Takes over the numbering of the state file the station kept before its ledger, and the
    // rows of its log (already in that log), once: a ledger that holds anything takes nothing.
    void import_once(const std::filesystem::path& state_file, const std::filesystem::path& log);

    // The rows a killed station left pending become FAIL (stopped) rows, once; a live
    // station's rows are left alone. Returns their numbers (none for an unnumbered board).
    std::vector<std::uint64_t> settle_abandoned();

    // The number the next board would get, without taking it; none when no number is left.
    // Throws ArgumentError when the format cannot hold it.
    std::optional<std::uint64_t> next_number(const SerialStart& start, const RecordFormat& format);

    // Inserts the board's row as pending, with the next number when numbering is given, in
    // one transaction; the number is in record.serial_number on return. Throws ArgumentError
    // when no number is left or the format cannot hold it (nothing is inserted), FileError.
    std::int64_t begin(LedgerBoard& board, const std::optional<SerialStart>& start,
                       const RecordFormat& format);
    // A row that needs no number and no board work (a refused board), settled at once.
    std::int64_t add_settled(LedgerBoard& board);
    // The board's end, in place of its pending row. Throws FileError.
    void settle(const LedgerBoard& board);

    // Every board the ledger holds, of every station and log, once it has ended.
    LedgerTally tally();

    // Whether a board with this unique id (unique_id_text) has a PASS row.
    bool passed(std::string_view unique_id);

    // The settled rows of the log that are not in it yet, oldest first.
    std::vector<LedgerBoard> unlogged(std::string_view log);
    void mark_logged(const std::vector<LedgerBoard>& boards);
    // Every settled row of the log (all logs when empty), oldest first.
    std::vector<LedgerBoard> settled(std::string_view log = {});

    // Runs f inside one write transaction (BEGIN IMMEDIATE), committed when f returns and rolled
    // back when it throws: the way stations writing one log take turns.
    template <typename F> void exclusively(F&& f) {
        begin_immediate();
        try {
            f();
        } catch (...) {
            rollback();
            throw;
        }
        commit();
    }

private:
    void exec(const char* sql);
    void exec_in_turn(const char* sql);
    void begin_immediate();
    void commit();
    void rollback();
    std::int64_t insert(const LedgerBoard& board, std::string_view state);
    std::optional<std::uint64_t> stored_next();
    void store_next(std::optional<std::uint64_t> next);
    bool number_used(std::uint64_t n);
    std::vector<LedgerBoard> select(const std::string& where, std::string_view log);
    [[noreturn]] void fail(std::string_view doing) const;

    std::filesystem::path path_;
    sqlite3* db_ = nullptr;
    bool created_ = false;
    int depth_ = 0; // nested exclusively()
};

// What a station about to start would find: the number its next board gets (none when numbering
// is not asked for or no number is left) and the boards so far.
struct LedgerOutlook {
    std::optional<std::uint64_t> next;
    LedgerTally tally;
};

// Looks into the ledger at path without creating it. While there is none, the numbering the
// station kept before its ledger (old_state, taken over at the first start) still counts.
// Throws FileError for a ledger that cannot be read, ArgumentError when the format cannot hold
// the next number.
LedgerOutlook look_into_ledger(const std::filesystem::path& path,
                               const std::filesystem::path& old_state,
                               const std::optional<SerialStart>& start, const RecordFormat& format);

// The ledger a station uses: the one given, or the one in its log's folder.
std::filesystem::path ledger_path_for(const std::filesystem::path& log, std::string_view ledger);

// Whether the folder is on a network drive; false when the system cannot tell.
bool on_network_drive(const std::filesystem::path& folder);

} // namespace corvane::production
