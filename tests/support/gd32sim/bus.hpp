#pragma once

#include <cstdint>
#include <optional>

namespace corvane::gd32sim {

// Width of one bus transfer, in bytes.
enum class AccessSize : std::uint8_t { Byte = 1, Half = 2, Word = 4 };

constexpr std::uint32_t size_in_bytes(AccessSize size) {
    return static_cast<std::uint32_t>(size);
}

constexpr std::uint32_t value_mask(AccessSize size) {
    switch (size) {
    case AccessSize::Byte:
        return 0xFFu;
    case AccessSize::Half:
        return 0xFFFFu;
    case AccessSize::Word:
        break;
    }
    return 0xFFFF'FFFFu;
}

// Bit offset of the byte lane that `address` selects inside its 32-bit word.
constexpr std::uint32_t lane_shift(std::uint32_t address) {
    return (address & 3u) * 8u;
}

// The bits of the containing word that a transfer of `size` at `address` touches.
constexpr std::uint32_t lane_mask(std::uint32_t address, AccessSize size) {
    return value_mask(size) << lane_shift(address);
}

// Transfers are naturally aligned on AHB: the low address bits below the size are dropped.
constexpr std::uint32_t align_down(std::uint32_t address, AccessSize size) {
    return address & ~(size_in_bytes(size) - 1u);
}

// A memory-mapped address space as the debugger sees it through the MEM-AP. Values are
// right-aligned: a half-word read at 0x...2 returns the half-word in bits [15:0]. A transfer
// the bus answers with an error reads as nothing, or writes as false.
class Bus {
public:
    virtual ~Bus() = default;
    virtual std::optional<std::uint32_t> read(std::uint32_t address, AccessSize size) = 0;
    virtual bool write(std::uint32_t address, AccessSize size, std::uint32_t value) = 0;
};

} // namespace corvane::gd32sim
