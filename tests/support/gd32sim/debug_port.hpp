#pragma once

#include "mem_ap.hpp"

#include <cstdint>
#include <optional>

namespace corvane::gd32sim {

// What an ADIv5 debug port is apart from its wire protocol: the identification, CTRL/STAT with
// its power handshake and sticky error flags, SELECT, and the access port behind them. The
// JTAG-DP and the SW-DP wrap it in their own scan or packet formats.
class DebugPort {
public:
    // A MINDP with DPv1, designer ARM: what the GD32E230's SW-DP reports.
    static constexpr std::uint32_t dpidr = 0x0BF1'1477;

    static constexpr std::uint32_t reg_dpidr = 0x0; // ABORT when written
    static constexpr std::uint32_t reg_ctrl_stat = 0x4;
    static constexpr std::uint32_t reg_select = 0x8; // RESEND when read over SWD
    static constexpr std::uint32_t reg_rdbuff = 0xC;

    static constexpr std::uint32_t sticky_overrun = 1u << 1;
    static constexpr std::uint32_t sticky_compare = 1u << 4;
    static constexpr std::uint32_t sticky_error = 1u << 5;
    static constexpr std::uint32_t write_data_error = 1u << 7;
    static constexpr std::uint32_t sticky_flags =
        sticky_overrun | sticky_compare | sticky_error | write_data_error;

    explicit DebugPort(MemAp& ap) : ap_(ap) {}

    std::uint32_t ctrl_stat() const;
    // Stores the power and reset requests and the transfer mode; the flags are not written.
    void write_ctrl_stat(std::uint32_t value);
    void clear_flags(std::uint32_t flags) { flags_ &= ~flags; }
    bool error_pending() const { return (flags_ & sticky_flags) != 0; }

    std::uint32_t select() const { return select_; }
    void write_select(std::uint32_t value) { select_ = value; }

    // Accesses the access port register that SELECT and A[3:2] name. A transfer the memory
    // system refuses sets STICKYERR and reads as nothing, or writes as false.
    std::optional<std::uint32_t> read_ap(std::uint32_t address);
    bool write_ap(std::uint32_t address, std::uint32_t value);

    // The ABORT register: each set bit clears its flag (bit 0 would cancel a stalled
    // transfer; none ever stalls).
    void write_abort(std::uint32_t value);

private:
    bool ap_present() const;
    std::uint32_t ap_register(std::uint32_t address) const;

    MemAp& ap_;
    std::uint32_t requests_ = 0;
    std::uint32_t flags_ = 0;
    std::uint32_t select_ = 0;
};

} // namespace corvane::gd32sim
