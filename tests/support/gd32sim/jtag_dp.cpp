#include "jtag_dp.hpp"

namespace corvane::gd32sim {
namespace {

constexpr std::uint32_t dp_dpidr = 0x0;
constexpr std::uint32_t dp_ctrl_stat = 0x4;
constexpr std::uint32_t dp_select = 0x8;
constexpr std::uint32_t dp_rdbuff = 0xC;

constexpr std::uint32_t cdbgrstreq = 1u << 26;
constexpr std::uint32_t cdbgpwrupreq = 1u << 28;
constexpr std::uint32_t csyspwrupreq = 1u << 30;
// Each power or reset request is acknowledged in the bit above it, and at once.
constexpr std::uint32_t ctrl_stat_requests = cdbgrstreq | cdbgpwrupreq | csyspwrupreq;
// Sticky error flags are never raised: no transfer here can fail or overrun.
constexpr std::uint32_t ctrl_stat_stored =
    ctrl_stat_requests | 0x003F'FF00u /* TRNCNT, MASKLANE */ | 0x0000'000Du /* modes */;

constexpr std::uint32_t select_apsel_shift = 24;
constexpr std::uint32_t select_apbank_mask = 0xF0;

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
        if (request.read) {
            posted_read_ = read_ap(request.address);
        } else {
            write_ap(request.address, request.data);
        }
    }
    // ABORT would cancel a stalled transfer; none ever stalls.
}

std::uint32_t JtagDp::read_dp(std::uint32_t address) {
    switch (address) {
    case dp_dpidr:
        return dpidr;
    case dp_ctrl_stat:
        return ctrl_stat();
    case dp_select:
        return select_;
    case dp_rdbuff:
    default:
        // The previous result was already handed over by this scan's capture.
        return 0;
    }
}

void JtagDp::write_dp(std::uint32_t address, std::uint32_t value) {
    if (address == dp_ctrl_stat) {
        ctrl_stat_requests_ = value & ctrl_stat_stored;
    } else if (address == dp_select) {
        select_ = value;
    }
}

std::uint32_t JtagDp::ctrl_stat() const {
    return ctrl_stat_requests_ | ((ctrl_stat_requests_ & ctrl_stat_requests) << 1);
}

std::uint32_t JtagDp::read_ap(std::uint32_t address) {
    if ((select_ >> select_apsel_shift) != 0) {
        return 0; // Only AP 0 exists; the others read as absent.
    }
    return ap_.read((select_ & select_apbank_mask) | address);
}

void JtagDp::write_ap(std::uint32_t address, std::uint32_t value) {
    if ((select_ >> select_apsel_shift) == 0) {
        ap_.write((select_ & select_apbank_mask) | address, value);
    }
}

} // namespace corvane::gd32sim
