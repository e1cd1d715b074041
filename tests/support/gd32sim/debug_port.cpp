#include "debug_port.hpp"

namespace corvane::gd32sim {
namespace {

constexpr std::uint32_t cdbgrstreq = 1u << 26;
constexpr std::uint32_t cdbgpwrupreq = 1u << 28;
constexpr std::uint32_t csyspwrupreq = 1u << 30;
// Each power or reset request is acknowledged in the bit above it, and at once.
constexpr std::uint32_t requests = cdbgrstreq | cdbgpwrupreq | csyspwrupreq;
constexpr std::uint32_t stored_bits =
    requests | 0x003F'FF00u /* TRNCNT, MASKLANE */ | 0x0000'000Du /* modes */;

constexpr std::uint32_t select_apsel_shift = 24;
constexpr std::uint32_t select_apbank_mask = 0xF0;

// ABORT bits and the flag each clears.
constexpr std::uint32_t abort_stkcmpclr = 1u << 1;
constexpr std::uint32_t abort_stkerrclr = 1u << 2;
constexpr std::uint32_t abort_wderrclr = 1u << 3;
constexpr std::uint32_t abort_orunerrclr = 1u << 4;

} // namespace

std::uint32_t DebugPort::ctrl_stat() const {
    return requests_ | ((requests_ & requests) << 1) | flags_;
}

void DebugPort::write_ctrl_stat(std::uint32_t value) {
    requests_ = value & stored_bits;
}

bool DebugPort::ap_present() const {
    return (select_ >> select_apsel_shift) == 0; // Only AP 0 exists.
}

std::uint32_t DebugPort::ap_register(std::uint32_t address) const {
    return (select_ & select_apbank_mask) | address;
}

std::optional<std::uint32_t> DebugPort::read_ap(std::uint32_t address) {
    if (!ap_present()) {
        return 0; // Absent access ports read as zeros, which is how debuggers find the end.
    }
    const std::optional<std::uint32_t> value = ap_.read(ap_register(address));
    if (!value) {
        flags_ |= sticky_error;
    }
    return value;
}

bool DebugPort::write_ap(std::uint32_t address, std::uint32_t value) {
    if (!ap_present()) {
        return true;
    }
    if (!ap_.write(ap_register(address), value)) {
        flags_ |= sticky_error;
        return false;
    }
    return true;
}

void DebugPort::write_abort(std::uint32_t value) {
    if ((value & abort_stkcmpclr) != 0) {
        flags_ &= ~sticky_compare;
    }
    if ((value & abort_stkerrclr) != 0) {
        flags_ &= ~sticky_error;
    }
    if ((value & abort_wderrclr) != 0) {
        flags_ &= ~write_data_error;
    }
    if ((value & abort_orunerrclr) != 0) {
        flags_ &= ~sticky_overrun;
    }
}

} // namespace corvane::gd32sim
