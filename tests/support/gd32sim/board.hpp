#pragma once

#include "chip.hpp"
#include "debug_port.hpp"
#include "jtag_dp.hpp"
#include "jtag_tap.hpp"
#include "mem_ap.hpp"
#include "sw_dp.hpp"

#include <memory>
#include <utility>

namespace corvane::gd32sim {

// One board on the debug cable: the chip and the debug port in front of it, reachable over
// JTAG or SWD. Its parts refer to each other, so it never moves.
struct Board {
    Board(const ChipOptions& options, FlashCounters& counters)
        : chip(options, counters), tap(jtag_dp, options.jtag_idcode) {}
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    Chip chip;
    MemAp ap{chip};
    DebugPort port{ap};
    JtagDp jtag_dp{port};
    JtagTap tap;
    SwDp sw_dp{port};
};

// What the probe's cable leads to: a board, or nothing while none is plugged in. Sessions look
// through it at every access, so a board pulled or plugged while a debugger is connected is
// felt at once, as with a real cable.
class Cable {
public:
    Board* board() const { return board_.get(); }
    void plug(std::unique_ptr<Board> board) { board_ = std::move(board); }
    std::unique_ptr<Board> unplug() { return std::move(board_); }

private:
    std::unique_ptr<Board> board_;
};

} // namespace corvane::gd32sim
