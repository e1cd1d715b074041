#include "memory.hpp"

#include <algorithm>

namespace corvane::gd32sim {

std::uint32_t ByteMemory::read(std::uint32_t offset, AccessSize size) const {
    std::uint32_t value = 0;
    for (std::uint32_t i = size_in_bytes(size); i-- > 0;) {
        value = (value << 8) | bytes_.at(offset + i);
    }
    return value;
}

void ByteMemory::write(std::uint32_t offset, AccessSize size, std::uint32_t value) {
    for (std::uint32_t i = 0; i < size_in_bytes(size); ++i) {
        bytes_.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

void ByteMemory::fill(std::uint32_t offset, std::size_t length, std::uint8_t value) {
    const auto begin = bytes_.begin() + offset;
    std::fill(begin, begin + static_cast<std::ptrdiff_t>(length), value);
}

std::uint32_t SparseWordStore::read(std::uint32_t address, AccessSize size) const {
    const auto found = words_.find(address & ~3u);
    if (found == words_.end()) {
        return 0;
    }
    return (found->second >> lane_shift(address)) & value_mask(size);
}

void SparseWordStore::write(std::uint32_t address, AccessSize size, std::uint32_t value) {
    const std::uint32_t mask = lane_mask(address, size);
    std::uint32_t& word = words_[address & ~3u];
    word = (word & ~mask) | ((value << lane_shift(address)) & mask);
}

} // namespace corvane::gd32sim
