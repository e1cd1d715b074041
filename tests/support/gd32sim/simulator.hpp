#pragma once

#include "chip.hpp"
#include "debug_port.hpp"
#include "jtag_dp.hpp"
#include "jtag_tap.hpp"
#include "mem_ap.hpp"
#include "session.hpp"
#include "sw_dp.hpp"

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

// The chip and its debug port, with the front end the adapter needs. It outlives
// connections, so a second session finds the chip as the first one left it.
class Simulator {
public:
    explicit Simulator(const SimulatorOptions& options)
        : chip_(options.chip), adapter_(options.adapter),
          target_connected_(options.target_connected) {}

    Chip& chip() { return chip_; }
    std::unique_ptr<Session> open_session();

private:
    Chip chip_;
    MemAp ap_{chip_};
    DebugPort port_{ap_};
    JtagDp jtag_dp_{port_};
    JtagTap tap_{jtag_dp_, DebugPort::dpidr};
    SwDp sw_dp_{port_};
    Adapter adapter_;
    bool target_connected_;
};

} // namespace corvane::gd32sim
