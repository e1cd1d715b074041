#pragma once

#include "bus.hpp"

#include <cstdint>
#include <optional>

namespace corvane::gd32sim {

// An AHB5 memory access port (ADIv5 MEM-AP) in front of the system bus.
class MemAp {
public:
    static constexpr std::uint32_t csw_offset = 0x00;
    static constexpr std::uint32_t tar_offset = 0x04;
    static constexpr std::uint32_t drw_offset = 0x0C;
    static constexpr std::uint32_t banked_data_offset = 0x10;
    static constexpr std::uint32_t cfg_offset = 0xF4;
    static constexpr std::uint32_t base_offset = 0xF8;
    static constexpr std::uint32_t idr_offset = 0xFC;

    // The identification the GD32E230's access port reports: an ARM AHB5-AP.
    static constexpr std::uint32_t idr_ahb5 = 0x0477'0025;
    static constexpr std::uint32_t debug_base = 0xE00F'F003;

    explicit MemAp(Bus& bus) : bus_(bus) {}

    // `offset` is the register address within the AP, APBANKSEL and A[3:2] combined. A data
    // transfer the bus refuses reads as nothing, or writes as false.
    std::optional<std::uint32_t> read(std::uint32_t offset);
    bool write(std::uint32_t offset, std::uint32_t value);

private:
    AccessSize transfer_size() const;
    std::optional<std::uint32_t> read_data();
    bool write_data(std::uint32_t value);
    void advance_address();
    std::uint32_t banked_address(std::uint32_t offset) const;

    Bus& bus_;
    std::uint32_t csw_ = 0;
    std::uint32_t tar_ = 0;
};

} // namespace corvane::gd32sim
