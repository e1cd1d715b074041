#include "sw_dp.hpp"

namespace corvane::gd32sim {

SwdRead SwDp::read(bool access_port, std::uint32_t address) {
    if (!access_port && address == DebugPort::reg_dpidr) {
        awaiting_dpidr_read_ = false;
    } else if (awaiting_dpidr_read_) {
        return {SwdAck::NoResponse, 0};
    }
    if (!access_port) {
        return read_dp(address);
    }
    if (port_.error_pending()) {
        return {SwdAck::Fault, 0};
    }
    const std::optional<std::uint32_t> value = port_.read_ap(address);
    if (!value) {
        return {SwdAck::Fault, 0};
    }
    last_ap_read_ = *value;
    last_read_ = *value;
    return {SwdAck::Ok, *value};
}

SwdRead SwDp::read_dp(std::uint32_t address) {
    std::uint32_t value = 0;
    switch (address) {
    case DebugPort::reg_dpidr:
        value = DebugPort::dpidr;
        break;
    case DebugPort::reg_ctrl_stat:
        value = port_.ctrl_stat();
        break;
    case DebugPort::reg_select: // RESEND
        return {SwdAck::Ok, last_read_};
    default:
        if (port_.error_pending()) {
            return {SwdAck::Fault, 0};
        }
        value = last_ap_read_; // RDBUFF
        break;
    }
    last_read_ = value;
    return {SwdAck::Ok, value};
}

SwdAck SwDp::write(bool access_port, std::uint32_t address, std::uint32_t value) {
    if (awaiting_dpidr_read_) {
        return SwdAck::NoResponse;
    }
    if (!access_port && address == DebugPort::reg_dpidr) {
        port_.write_abort(value);
        return SwdAck::Ok;
    }
    if (port_.error_pending()) {
        return SwdAck::Fault;
    }
    if (access_port) {
        return port_.write_ap(address, value) ? SwdAck::Ok : SwdAck::Fault;
    }
    if (address == DebugPort::reg_ctrl_stat) {
        port_.write_ctrl_stat(value);
    } else if (address == DebugPort::reg_select) {
        port_.write_select(value);
    }
    return SwdAck::Ok;
}

} // namespace corvane::gd32sim
