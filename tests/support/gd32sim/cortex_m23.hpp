#pragma once

#include <array>
#include <cstdint>

namespace corvane::gd32sim {

// The debug-visible side of the Cortex-M23 core: halt control, core register transfer, vector
// catch, the breakpoint and watchpoint units and the reset request. No instructions execute;
// a "running" core simply keeps the state it had when it was released.
class CortexM23 {
public:
    static constexpr std::uint32_t cpuid_address = 0xE000'ED00;
    static constexpr std::uint32_t aircr_address = 0xE000'ED0C;
    static constexpr std::uint32_t dfsr_address = 0xE000'ED30;
    static constexpr std::uint32_t dhcsr_address = 0xE000'EDF0;
    static constexpr std::uint32_t dcrsr_address = 0xE000'EDF4;
    static constexpr std::uint32_t dcrdr_address = 0xE000'EDF8;
    static constexpr std::uint32_t demcr_address = 0xE000'EDFC;
    static constexpr std::uint32_t dscsr_address = 0xE000'EE08;
    static constexpr std::uint32_t dauthstatus_address = 0xE000'EFB8;
    static constexpr std::uint32_t dwt_ctrl_address = 0xE000'1000;
    static constexpr std::uint32_t dwt_devarch_address = 0xE000'1FBC;
    static constexpr std::uint32_t fp_ctrl_address = 0xE000'2000;

    static constexpr std::uint32_t dfsr_halted = 1u << 0;
    static constexpr std::uint32_t dfsr_vector_catch = 1u << 3;

    static constexpr std::uint32_t demcr_vc_corereset = 1u << 0;

    static constexpr std::uint32_t dhcsr_c_debugen = 1u << 0;
    static constexpr std::uint32_t dhcsr_c_halt = 1u << 1;
    static constexpr std::uint32_t dhcsr_c_step = 1u << 2;
    static constexpr std::uint32_t dhcsr_s_regrdy = 1u << 16;
    static constexpr std::uint32_t dhcsr_s_halt = 1u << 17;
    static constexpr std::uint32_t dhcsr_s_retire_st = 1u << 24;
    static constexpr std::uint32_t dhcsr_s_reset_st = 1u << 25;

    // Core register numbers as DCRSR.REGSEL encodes them.
    static constexpr unsigned reg_sp = 13;
    static constexpr unsigned reg_lr = 14;
    static constexpr unsigned reg_pc = 15;
    static constexpr unsigned reg_xpsr = 16;
    static constexpr unsigned reg_msp = 17;
    static constexpr unsigned reg_psp = 18;
    static constexpr unsigned reg_control_masks = 0x14; // CONTROL, FAULTMASK, BASEPRI, PRIMASK

    // Whether `address` is one of the registers modelled here; the chip stores the rest of
    // the private peripheral bus as plain memory.
    static bool owns(std::uint32_t address);

    std::uint32_t read_register(std::uint32_t address);
    void write_register(std::uint32_t address, std::uint32_t value, std::uint32_t lanes);

    bool halted() const { return halted_; }

    // True once after software asked for a system reset through AIRCR.SYSRESETREQ.
    bool take_reset_request();

    // Brings the core out of reset with the given vector table entries, halting it there if
    // the debugger armed the reset vector catch.
    void reset(std::uint32_t initial_sp, std::uint32_t reset_vector);

private:
    std::uint32_t core_register(unsigned regsel) const;
    std::uint32_t read_dhcsr();
    void write_dhcsr(std::uint32_t value);
    void write_dcrsr(std::uint32_t value);
    void write_core_register(unsigned regsel, std::uint32_t value);
    unsigned stack_pointer_in_use() const;
    void enter_debug_state(std::uint32_t reason);

    std::array<std::uint32_t, 128> registers_{};
    std::uint32_t dhcsr_control_ = 0;
    std::uint32_t dcrdr_ = 0;
    std::uint32_t demcr_ = 0;
    std::uint32_t dfsr_ = 0;
    std::uint32_t fp_ctrl_enable_ = 0;
    bool halted_ = false;
    bool reset_since_dhcsr_read_ = false;
    bool reset_requested_ = false;
};

} // namespace corvane::gd32sim
