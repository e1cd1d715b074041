#pragma once

#include "common/cause.hpp"
#include "engine/engine.hpp"
#include "production/production_log.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::production {

// A production run as a front end asks for it. Texts are as the user gave them; the station
// refuses what it cannot use before the first board, with the user-facing message.
struct StationRequest {
    engine::ProbeConfig probe;
    std::string image; // BIN (at base), HEX or ELF
    std::string base;  // where a *.bin goes
    // Boards to program before the run ends on its own; none: until it is stopped.
    std::optional<std::int64_t> count;
    std::string serial_start; // "START[:STEP]"; empty: no serial number is written
    std::string serial_at;    // the record's address
    std::string serial_format = "u32le";
    std::string log;    // empty: default_log_path()
    std::string ledger; // empty: Ledger::FILE_NAME in the log's folder
    bool lock_after = false;
    bool allow_repeat = false;
    bool only_changed = false; // boards are compared page by page and only what differs written
    std::string station;       // the log's station column; empty: the host's name
    // How often a waiting station looks at the cable. A look at a board under the open session
    // is a few requests of a millisecond each, so a board taken off is seen within this.
    std::chrono::milliseconds poll = std::chrono::milliseconds(200);
    // How long one look may take before the probe counts as failing (OpenOCD hung on it).
    std::chrono::milliseconds look_timeout = std::chrono::seconds(15);
};

// What the station learned of the chip on the cable, from one quiet probe run.
struct ChipSeen {
    std::uint32_t device_id = 0;
    std::int64_t flash_size = 0; // bytes; 0 when the chip did not say
    bool read_protected = false;
    std::array<std::uint32_t, 3> unique_id{}; // zeros when the chip did not say
    // OpenOCD found an IDCODE the target file does not expect: another chip or a clone,
    // whatever its device id says.
    bool unexpected_idcode = false;
    bool operator==(const ChipSeen&) const = default;
};

// What the station is about to do, once everything before the first board has been checked.
struct StationStart {
    engine::FirmwareInfo image;
    std::string log;    // the log's path as text
    std::string ledger; // the ledger's path as text
    // The numbers killed runs had taken (they may be on boards), now settled as FAIL.
    std::vector<std::uint64_t> burned;
};

// One board's end, as its log row says it and the front ends show it.
struct BoardReport {
    int index = 0; // 1 for the first board of this run
    BoardRecord record;
    Cause cause = Cause::none;
    std::string hint;        // what to do about a failure
    std::string serial_text; // the serial number as it was written ("1001", "00001001")
    double seconds = 0;      // from the board answering to its row
    // From the board answering to its flash run beginning to program (the chip checked, its
    // flash measured); none when the run did not get there.
    std::optional<double> seconds_to_programming;
    bool passed() const { return record.passed; }
};

struct StationSummary {
    int passed = 0, failed = 0;
    bool stopped = false;
    // The ledger could not be written: the station stopped after the board it was writing.
    bool ledger_failed = false;
    int status = 0; // 0 all passed, 1 any failed or the ledger failed, 128 + the signal of a stop
    int total() const { return passed + failed; }
};

// What a station run tells while it goes. Every event is optional to listen to; all but line()
// come on the thread that runs the station. The quiet probing between boards shows nothing but
// waiting().
class StationObserver {
public:
    virtual ~StationObserver() = default;
    virtual void started(const StationStart&) {}
    // The station looks for the next board (once per wait).
    virtual void waiting() {}
    // While it waits, the probe itself fails (unplugged, held by another program, ...): said
    // once each time the reason changes; Cause::none when the probe works again. The station
    // goes on waiting.
    virtual void probe_trouble(Cause /*cause*/, const std::string& /*hint*/) {}
    // A chip answered; its board begins. at: when it answered.
    virtual void board_started(int /*index*/, const ChipSeen&,
                               std::chrono::steady_clock::time_point /*at*/) {}
    // An OpenOCD line of a board's own runs (flash, lock, reset), on the thread that reads it.
    virtual void line(std::string_view) {}
    virtual void board_finished(const BoardReport&) {}
    // The CSV log could not be written (held open by another program, a full disk): said
    // each time; its rows are in the ledger and written at the next board. Also the message of
    // a ledger that failed, which ends the run.
    virtual void file_trouble(const std::string& /*message*/) {}
    // The board is done; the station waits for it to be taken off the cable.
    virtual void remove_board() {}
};

// Runs the production loop until the stop or request.count boards. Throws Error (with its
// cause) for what it refuses before the first board: an image that cannot be read or does not
// fit, a serial number record that cannot be placed, a log or state file that cannot be used.
StationSummary run_station(const StationRequest& request, StationObserver& observer,
                           const engine::StopToken& stop);

} // namespace corvane::production
