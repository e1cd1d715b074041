#include "mem_ap.hpp"

namespace corvane::gd32sim {
namespace {

constexpr std::uint32_t csw_size_mask = 0x7;
constexpr std::uint32_t csw_addr_inc_shift = 4;
constexpr std::uint32_t csw_addr_inc_mask = 0x3u << csw_addr_inc_shift;
constexpr std::uint32_t csw_addr_inc_single = 1;
constexpr std::uint32_t csw_addr_inc_packed = 2;
constexpr std::uint32_t csw_device_enabled = 1u << 6;
// Size, AddrInc and the HPROT/HNONSEC/mode fields; DeviceEn and TrInProg are status.
constexpr std::uint32_t csw_writable_bits = 0xFFFF'FF37;

// The AHB-AP increments only the low ten address bits, so transfers never cross a 1 KiB
// boundary on their own.
constexpr std::uint32_t auto_increment_span = 0x400;

} // namespace

std::optional<std::uint32_t> MemAp::read(std::uint32_t offset) {
    switch (offset) {
    case csw_offset:
        return csw_ | csw_device_enabled;
    case tar_offset:
        return tar_;
    case drw_offset:
        return read_data();
    case banked_data_offset:
    case banked_data_offset + 4:
    case banked_data_offset + 8:
    case banked_data_offset + 12:
        return bus_.read(banked_address(offset), AccessSize::Word);
    case base_offset:
        return debug_base;
    case idr_offset:
        return idr_ahb5;
    default:
        return 0; // CFG: little-endian, 32-bit addresses, no large data.
    }
}

bool MemAp::write(std::uint32_t offset, std::uint32_t value) {
    switch (offset) {
    case csw_offset: {
        std::uint32_t increment = (value & csw_addr_inc_mask) >> csw_addr_inc_shift;
        // Packed transfers are not implemented; the debugger checks for that by reading
        // back AddrInc, and real ports that lack them answer the same way.
        if (increment == csw_addr_inc_packed) {
            increment = csw_addr_inc_single;
        } else if (increment != csw_addr_inc_single) {
            increment = 0;
        }
        csw_ = (value & csw_writable_bits & ~csw_addr_inc_mask) | (increment << csw_addr_inc_shift);
        break;
    }
    case tar_offset:
        tar_ = value;
        break;
    case drw_offset:
        return write_data(value);
    case banked_data_offset:
    case banked_data_offset + 4:
    case banked_data_offset + 8:
    case banked_data_offset + 12:
        return bus_.write(banked_address(offset), AccessSize::Word, value);
    default:
        break;
    }
    return true;
}

AccessSize MemAp::transfer_size() const {
    switch (csw_ & csw_size_mask) {
    case 0:
        return AccessSize::Byte;
    case 1:
        return AccessSize::Half;
    default:
        return AccessSize::Word;
    }
}

std::optional<std::uint32_t> MemAp::read_data() {
    const AccessSize size = transfer_size();
    const std::uint32_t address = align_down(tar_, size);
    const std::optional<std::uint32_t> value = bus_.read(address, size);
    advance_address();
    if (!value) {
        return std::nullopt;
    }
    // Sub-word data travels in the byte lanes its address selects.
    return *value << lane_shift(address);
}

bool MemAp::write_data(std::uint32_t value) {
    const AccessSize size = transfer_size();
    const std::uint32_t address = align_down(tar_, size);
    const bool accepted =
        bus_.write(address, size, (value >> lane_shift(address)) & value_mask(size));
    advance_address();
    return accepted;
}

void MemAp::advance_address() {
    if (((csw_ & csw_addr_inc_mask) >> csw_addr_inc_shift) != csw_addr_inc_single) {
        return;
    }
    const std::uint32_t block = tar_ & ~(auto_increment_span - 1);
    const std::uint32_t next = tar_ + size_in_bytes(transfer_size());
    tar_ = block | (next & (auto_increment_span - 1));
}

std::uint32_t MemAp::banked_address(std::uint32_t offset) const {
    return (tar_ & ~0xFu) | (offset - banked_data_offset);
}

} // namespace corvane::gd32sim
