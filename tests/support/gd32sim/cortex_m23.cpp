#include "cortex_m23.hpp"

namespace corvane::gd32sim {
namespace {

constexpr std::uint32_t cpuid_cortex_m23_r1p0 = 0x411C'D200;

constexpr std::uint32_t dhcsr_key = 0xA05F'0000;
constexpr std::uint32_t dhcsr_control_bits = 0x0000'002F;

constexpr std::uint32_t dcrsr_regsel_mask = 0x7F;
constexpr std::uint32_t dcrsr_write = 1u << 16;

constexpr std::uint32_t demcr_writable_bits = 0x010F'0FF1;
constexpr std::uint32_t dfsr_reason_bits = 0x1F;

constexpr std::uint32_t aircr_vectkey = 0x05FA'0000;
constexpr std::uint32_t aircr_vectkeystat = 0xFA05'0000;
constexpr std::uint32_t aircr_sysresetreq = 1u << 2;

// Two watchpoint comparators, an ARMv8-M DWT.
constexpr std::uint32_t dwt_ctrl_two_comparators = 0x2000'0000;
constexpr std::uint32_t dwt_devarch_armv8m = 0x4770'1A02;

// FPB version 2 (any address) with four instruction comparators.
constexpr std::uint32_t fp_ctrl_features = 0x1000'0040;
constexpr std::uint32_t fp_ctrl_key = 1u << 1;
constexpr std::uint32_t fp_ctrl_enable = 1u << 0;

constexpr std::uint32_t xpsr_thumb = 1u << 24;
constexpr std::uint32_t control_spsel = 1u << 25; // CONTROL.SPSEL within REGSEL 0x14
constexpr std::uint32_t exc_return_unknown = 0xFFFF'FFFF;

} // namespace

bool CortexM23::owns(std::uint32_t address) {
    switch (address & ~3u) {
    case cpuid_address:
    case aircr_address:
    case dfsr_address:
    case dhcsr_address:
    case dcrsr_address:
    case dcrdr_address:
    case demcr_address:
    case dscsr_address:
    case dauthstatus_address:
    case dwt_ctrl_address:
    case dwt_devarch_address:
    case fp_ctrl_address:
        return true;
    default:
        return false;
    }
}

std::uint32_t CortexM23::read_register(std::uint32_t address) {
    switch (address & ~3u) {
    case cpuid_address:
        return cpuid_cortex_m23_r1p0;
    case aircr_address:
        return aircr_vectkeystat;
    case dfsr_address:
        return dfsr_;
    case dhcsr_address:
        return read_dhcsr();
    case dcrdr_address:
        return dcrdr_;
    case demcr_address:
        return demcr_;
    case dwt_ctrl_address:
        return dwt_ctrl_two_comparators;
    case dwt_devarch_address:
        return dwt_devarch_armv8m;
    case fp_ctrl_address:
        return fp_ctrl_features | fp_ctrl_enable_;
    default:
        // DCRSR is write-only; DSCSR and DAUTHSTATUS read 0 without the Security Extension.
        return 0;
    }
}

void CortexM23::write_register(std::uint32_t address, std::uint32_t value, std::uint32_t lanes) {
    // Debug registers only take effect when written as whole words.
    if (lanes != 0xFFFF'FFFFu) {
        return;
    }
    switch (address & ~3u) {
    case aircr_address:
        if ((value & 0xFFFF'0000u) == aircr_vectkey && (value & aircr_sysresetreq) != 0) {
            reset_requested_ = true;
        }
        break;
    case dfsr_address:
        dfsr_ &= ~(value & dfsr_reason_bits);
        break;
    case dhcsr_address:
        write_dhcsr(value);
        break;
    case dcrsr_address:
        write_dcrsr(value);
        break;
    case dcrdr_address:
        dcrdr_ = value;
        break;
    case demcr_address:
        demcr_ = value & demcr_writable_bits;
        break;
    case fp_ctrl_address:
        if ((value & fp_ctrl_key) != 0) {
            fp_ctrl_enable_ = value & fp_ctrl_enable;
        }
        break;
    default:
        break;
    }
}

bool CortexM23::take_reset_request() {
    const bool requested = reset_requested_;
    reset_requested_ = false;
    return requested;
}

void CortexM23::reset(std::uint32_t initial_sp, std::uint32_t reset_vector) {
    registers_.fill(0);
    registers_[reg_msp] = initial_sp & ~3u;
    registers_[reg_pc] = reset_vector & ~1u;
    registers_[reg_lr] = exc_return_unknown;
    registers_[reg_xpsr] = xpsr_thumb;
    reset_since_dhcsr_read_ = true;
    halted_ = false;
    // The debug control bits live in the debug power domain and survive a system reset.
    if ((dhcsr_control_ & dhcsr_c_debugen) == 0) {
        return;
    }
    if ((demcr_ & demcr_vc_corereset) != 0) {
        enter_debug_state(dfsr_vector_catch);
    } else if ((dhcsr_control_ & dhcsr_c_halt) != 0) {
        enter_debug_state(dfsr_halted);
    }
}

std::uint32_t CortexM23::core_register(unsigned regsel) const {
    if (regsel == reg_sp) {
        return registers_[stack_pointer_in_use()];
    }
    return registers_[regsel & dcrsr_regsel_mask];
}

std::uint32_t CortexM23::read_dhcsr() {
    std::uint32_t value = dhcsr_control_ | dhcsr_s_regrdy;
    value |= halted_ ? dhcsr_s_halt : dhcsr_s_retire_st;
    if (reset_since_dhcsr_read_) {
        value |= dhcsr_s_reset_st;
        reset_since_dhcsr_read_ = false;
    }
    return value;
}

void CortexM23::write_dhcsr(std::uint32_t value) {
    if ((value & 0xFFFF'0000u) != dhcsr_key) {
        return;
    }
    dhcsr_control_ = value & dhcsr_control_bits;
    const bool debug_enabled = (dhcsr_control_ & dhcsr_c_debugen) != 0;
    const bool halt_requested = (dhcsr_control_ & dhcsr_c_halt) != 0;
    if (!halted_) {
        if (debug_enabled && halt_requested) {
            enter_debug_state(dfsr_halted);
        }
        return;
    }
    if (debug_enabled && halt_requested) {
        return;
    }
    if (debug_enabled && (dhcsr_control_ & dhcsr_c_step) != 0) {
        // A single step retires nothing here and the core is straight back in debug state.
        enter_debug_state(dfsr_halted);
        return;
    }
    halted_ = false;
}

void CortexM23::write_dcrsr(std::uint32_t value) {
    const unsigned regsel = value & dcrsr_regsel_mask;
    if ((value & dcrsr_write) != 0) {
        write_core_register(regsel, dcrdr_);
    } else {
        dcrdr_ = core_register(regsel);
    }
}

void CortexM23::write_core_register(unsigned regsel, std::uint32_t value) {
    if (regsel == reg_sp) {
        regsel = stack_pointer_in_use();
    }
    if (regsel == reg_msp || regsel == reg_psp) {
        value &= ~3u;
    }
    registers_[regsel] = value;
}

unsigned CortexM23::stack_pointer_in_use() const {
    return (registers_[reg_control_masks] & control_spsel) != 0 ? reg_psp : reg_msp;
}

void CortexM23::enter_debug_state(std::uint32_t reason) {
    halted_ = true;
    dhcsr_control_ |= dhcsr_c_halt;
    dfsr_ |= reason;
}

} // namespace corvane::gd32sim
