#pragma once

#include "debug_port.hpp"

#include <cstdint>
#include <optional>

namespace corvane::gd32sim {

// The data registers a TAP instruction can select beyond IDCODE and BYPASS.
class ScanChainDevice {
public:
    virtual ~ScanChainDevice() = default;
    // Length in bits of the register `instruction` selects, or nothing if it selects none.
    virtual std::optional<unsigned> data_register_length(std::uint8_t instruction) const = 0;
    virtual std::uint64_t capture_data_register(std::uint8_t instruction) = 0;
    virtual void update_data_register(std::uint8_t instruction, std::uint64_t value) = 0;
};

// The JTAG face of the debug port. Reads are posted: the word a DPACC or APACC read fetches
// comes back in the capture of the next DPACC/APACC scan. A refused memory transfer shows only
// as STICKYERR in CTRL/STAT, which the debugger clears by writing it back as 1.
class JtagDp final : public ScanChainDevice {
public:
    static constexpr std::uint8_t instruction_abort = 0x8;
    static constexpr std::uint8_t instruction_dpacc = 0xA;
    static constexpr std::uint8_t instruction_apacc = 0xB;

    static constexpr unsigned access_register_bits = 35;
    static constexpr std::uint64_t ack_ok_fault = 0b010;

    explicit JtagDp(DebugPort& port) : port_(port) {}

    std::optional<unsigned> data_register_length(std::uint8_t instruction) const override;
    std::uint64_t capture_data_register(std::uint8_t instruction) override;
    void update_data_register(std::uint8_t instruction, std::uint64_t value) override;

private:
    std::uint32_t read_dp(std::uint32_t address);
    void write_dp(std::uint32_t address, std::uint32_t value);

    DebugPort& port_;
    std::uint32_t posted_read_ = 0;
};

} // namespace corvane::gd32sim
