#pragma once

#include "debug_port.hpp"

#include <cstdint>

namespace corvane::gd32sim {

// SWD acknowledgements as a probe reports them; a target that drives nothing leaves the line
// pulled high, which reads as all three bits set.
enum class SwdAck : std::uint8_t { Ok = 1, Wait = 2, Fault = 4, NoResponse = 7 };

struct SwdRead {
    SwdAck ack;
    std::uint32_t data;
};

// The SWD face of the debug port, one packet at a time. After a line reset it answers nothing
// but a DPIDR read. A refused memory transfer answers FAULT, and so does every later access
// except DPIDR and CTRL/STAT reads and ABORT writes, until ABORT clears the flag.
class SwDp {
public:
    explicit SwDp(DebugPort& port) : port_(port) {}

    SwdRead read(bool access_port, std::uint32_t address);
    SwdAck write(bool access_port, std::uint32_t address, std::uint32_t value);

    // Fifty or more clocks with SWDIO high.
    void line_reset() { awaiting_dpidr_read_ = true; }

private:
    SwdRead read_dp(std::uint32_t address);

    DebugPort& port_;
    bool awaiting_dpidr_read_ = true;
    std::uint32_t last_read_ = 0;
    std::uint32_t last_ap_read_ = 0;
};

} // namespace corvane::gd32sim
