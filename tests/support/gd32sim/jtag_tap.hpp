#pragma once

#include "jtag_dp.hpp"

#include <cstdint>

namespace corvane::gd32sim {

// An IEEE 1149.1 TAP controller with a 4-bit instruction register. It implements IDCODE and
// BYPASS itself and hands every other data register to the device behind it.
class JtagTap {
public:
    enum class State : std::uint8_t {
        TestLogicReset,
        RunTestIdle,
        SelectDrScan,
        CaptureDr,
        ShiftDr,
        Exit1Dr,
        PauseDr,
        Exit2Dr,
        UpdateDr,
        SelectIrScan,
        CaptureIr,
        ShiftIr,
        Exit1Ir,
        PauseIr,
        Exit2Ir,
        UpdateIr,
    };

    static constexpr unsigned instruction_bits = 4;
    static constexpr std::uint8_t instruction_idcode = 0xE;
    static constexpr std::uint8_t instruction_bypass = 0xF;
    // Capture-IR loads 0b0001, the pattern debuggers use to find the TAP's IR length.
    static constexpr std::uint8_t ir_capture_pattern = 0x1;

    JtagTap(ScanChainDevice& device, std::uint32_t idcode) : device_(device), idcode_(idcode) {}

    // One rising edge of TCK with the given TMS and TDI levels.
    void clock(bool tms, bool tdi);
    // The TDO level while TCK is low, before the next rising edge.
    bool tdo() const;
    // Asynchronous reset through TRST.
    void reset();

private:
    static State next_state(State state, bool tms);
    void capture_data_register();
    void update_data_register();

    ScanChainDevice& device_;
    std::uint32_t idcode_;
    State state_ = State::TestLogicReset;
    std::uint8_t instruction_ = instruction_idcode;
    std::uint64_t ir_shift_ = 0;
    std::uint64_t dr_shift_ = 0;
    unsigned dr_length_ = 1;
};

} // namespace corvane::gd32sim
