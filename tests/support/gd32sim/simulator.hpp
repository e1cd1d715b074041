#pragma once

#include "board.hpp"
#include "session.hpp"

#include <memory>

namespace corvane::gd32sim {

// How the debugger reaches the chip: OpenOCD's remote_bitbang JTAG cable, or a CMSIS-DAP
// probe speaking SWD over TCP.
enum class Adapter { RemoteBitbang, CmsisDapTcp };

struct SimulatorOptions {
    ChipOptions chip;
    Adapter adapter = Adapter::RemoteBitbang;
    // False for a board that is unpowered or not wired: the adapter works, nothing answers.
    bool target_connected = true;
};

// The probe, and the board on its cable with the front end the adapter needs. It outlives
// connections, so a second session finds the chip as the first one left it; boards can be
// swapped under it while a debugger stays connected.
class Simulator {
public:
    explicit Simulator(const SimulatorOptions& options);

    // Null while no board is plugged in.
    Board* board() const { return cable_.board(); }
    std::unique_ptr<Session> open_session();

    // Hooks around one debugger connection, so the flash file is the truth between sessions.
    void begin_session();
    void end_session();

    // Pulls the board, writing its flash back to its file first.
    void detach();
    // Plugs in a new board, detaching the one there was. Throws std::runtime_error when the
    // new board's flash file cannot be used, and leaves no board plugged in then.
    void attach(const ChipOptions& chip);
    // What a board attached without saying otherwise is like: the flash size and tracing the
    // simulator started with, a GD32E23x with the default unique id, unprotected.
    ChipOptions board_defaults() const;

    // Counted over every board since the start or the last reset_counters().
    const FlashCounters& counters() const { return counters_; }
    void reset_counters() { counters_ = {}; }

private:
    FlashCounters counters_;
    Cable cable_;
    Adapter adapter_;
    ChipOptions defaults_;
};

} // namespace corvane::gd32sim
