#pragma once

#include "chip.hpp"
#include "jtag_dp.hpp"
#include "jtag_tap.hpp"
#include "mem_ap.hpp"

namespace corvane::gd32sim {

// The whole target as the JTAG cable sees it: TAP, debug port, access port and chip. It
// outlives connections, so a second session finds the chip as the first one left it.
class Simulator {
public:
    explicit Simulator(const ChipOptions& options) : chip_(options) {}

    Chip& chip() { return chip_; }
    JtagTap& tap() { return tap_; }

private:
    Chip chip_;
    MemAp ap_{chip_};
    JtagDp dp_{ap_};
    JtagTap tap_{dp_, JtagDp::dpidr};
};

} // namespace corvane::gd32sim
