#include "jtag_dp.hpp"

namespace corvane::gd32sim {
namespace {

struct AccessRequest {
    bool read;
    std::uint32_t address; // A[3:2] as a byte address
    std::uint32_t data;
};

AccessRequest decode(std::uint64_t shifted) {
    return {(shifted & 1u) != 0, static_cast<std::uint32_t>((shifted >> 1) & 0x3u) << 2,
            static_cast<std::uint32_t>(shifted >> 3)};
}

} // namespace

std::optional<unsigned> JtagDp::data_register_length(std::uint8_t instruction) const {
    switch (instruction) {
    case instruction_abort:
    case instruction_dpacc:
    case instruction_apacc:
        return access_register_bits;
    default:
        return std::nullopt;
    }
}

std::uint64_t JtagDp::capture_data_register(std::uint8_t instruction) {
    if (instruction == instruction_abort) {
        return 0;
    }
    return (static_cast<std::uint64_t>(posted_read_) << 3) | ack_ok_fault;
}

void JtagDp::update_data_register(std::uint8_t instruction, std::uint64_t value) {
    const AccessRequest request = decode(value);
    if (instruction == instruction_dpacc) {
        if (request.read) {
            posted_read_ = read_dp(request.address);
        } else {
            write_dp(request.address, request.data);
        }
    } else if (instruction == instruction_apacc) {
        // With an error pending the port drops access port transactions until it is cleared.
        if (port_.error_pending()) {
            posted_read_ = 0;
        } else if (request.read) {
            posted_read_ = port_.read_ap(request.address).value_or(0);
        } else {
            port_.write_ap(request.address, request.data);
        }
    }
    // ABORT would cancel a stalled transfer; none ever stalls.
}

std::uint32_t JtagDp::read_dp(std::uint32_t address) {
    switch (address) {
    case DebugPort::reg_dpidr:
        return DebugPort::dpidr;
    case DebugPort::reg_ctrl_stat:
        return port_.ctrl_stat();
    case DebugPort::reg_select:
        return port_.select();
    case DebugPort::reg_rdbuff:
    default:
        // The previous result was already handed over by this scan's capture.
        return 0;
    }
}

void JtagDp::write_dp(std::uint32_t address, std::uint32_t value) {
    if (address == DebugPort::reg_ctrl_stat) {
        // On JTAG the sticky flags are cleared by writing 1 to them.
        port_.clear_flags(value & DebugPort::sticky_flags);
        port_.write_ctrl_stat(value);
    } else if (address == DebugPort::reg_select) {
        port_.write_select(value);
    }
}

} // namespace corvane::gd32sim
