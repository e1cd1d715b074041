#include "jtag_tap.hpp"

#include <cstddef>

namespace corvane::gd32sim {
namespace {

using State = JtagTap::State;

struct Transitions {
    State on_tms_low;
    State on_tms_high;
};

// Indexed by State, in declaration order.
constexpr Transitions transition_table[] = {
    {State::RunTestIdle, State::TestLogicReset}, // TestLogicReset
    {State::RunTestIdle, State::SelectDrScan},   // RunTestIdle
    {State::CaptureDr, State::SelectIrScan},     // SelectDrScan
    {State::ShiftDr, State::Exit1Dr},            // CaptureDr
    {State::ShiftDr, State::Exit1Dr},            // ShiftDr
    {State::PauseDr, State::UpdateDr},           // Exit1Dr
    {State::PauseDr, State::Exit2Dr},            // PauseDr
    {State::ShiftDr, State::UpdateDr},           // Exit2Dr
    {State::RunTestIdle, State::SelectDrScan},   // UpdateDr
    {State::CaptureIr, State::TestLogicReset},   // SelectIrScan
    {State::ShiftIr, State::Exit1Ir},            // CaptureIr
    {State::ShiftIr, State::Exit1Ir},            // ShiftIr
    {State::PauseIr, State::UpdateIr},           // Exit1Ir
    {State::PauseIr, State::Exit2Ir},            // PauseIr
    {State::ShiftIr, State::UpdateIr},           // Exit2Ir
    {State::RunTestIdle, State::SelectDrScan},   // UpdateIr
};

std::uint64_t shift_right(std::uint64_t reg, unsigned length, bool tdi) {
    return (reg >> 1) | (static_cast<std::uint64_t>(tdi) << (length - 1));
}

} // namespace

JtagTap::State JtagTap::next_state(State state, bool tms) {
    const Transitions& t = transition_table[static_cast<std::size_t>(state)];
    return tms ? t.on_tms_high : t.on_tms_low;
}

void JtagTap::clock(bool tms, bool tdi) {
    // The action of the state being left happens on this edge.
    switch (state_) {
    case State::CaptureDr:
        capture_data_register();
        break;
    case State::ShiftDr:
        dr_shift_ = shift_right(dr_shift_, dr_length_, tdi);
        break;
    case State::CaptureIr:
        ir_shift_ = ir_capture_pattern;
        break;
    case State::ShiftIr:
        ir_shift_ = shift_right(ir_shift_, instruction_bits, tdi);
        break;
    default:
        break;
    }
    state_ = next_state(state_, tms);
    switch (state_) {
    case State::TestLogicReset:
        instruction_ = instruction_idcode;
        break;
    case State::UpdateIr:
        instruction_ = static_cast<std::uint8_t>(ir_shift_ & ((1u << instruction_bits) - 1));
        break;
    case State::UpdateDr:
        update_data_register();
        break;
    default:
        break;
    }
}

bool JtagTap::tdo() const {
    switch (state_) {
    case State::ShiftDr:
        return (dr_shift_ & 1u) != 0;
    case State::ShiftIr:
        return (ir_shift_ & 1u) != 0;
    default:
        return false;
    }
}

void JtagTap::reset() {
    state_ = State::TestLogicReset;
    instruction_ = instruction_idcode;
}

void JtagTap::capture_data_register() {
    if (const auto length = device_.data_register_length(instruction_)) {
        dr_length_ = *length;
        dr_shift_ = device_.capture_data_register(instruction_);
    } else if (instruction_ == instruction_idcode) {
        dr_length_ = 32;
        dr_shift_ = idcode_;
    } else {
        dr_length_ = 1;
        dr_shift_ = 0;
    }
}

void JtagTap::update_data_register() {
    if (device_.data_register_length(instruction_)) {
        device_.update_data_register(instruction_, dr_shift_);
    }
}

} // namespace corvane::gd32sim
