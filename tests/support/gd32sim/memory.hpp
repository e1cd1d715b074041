#pragma once

#include "bus.hpp"

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace corvane::gd32sim {

// Little-endian byte storage for a contiguous region such as SRAM or the flash array.
class ByteMemory {
public:
    ByteMemory(std::size_t size, std::uint8_t fill) : bytes_(size, fill) {}

    std::size_t size() const { return bytes_.size(); }
    std::uint32_t read(std::uint32_t offset, AccessSize size) const;
    void write(std::uint32_t offset, AccessSize size, std::uint32_t value);
    void fill(std::uint32_t offset, std::size_t length, std::uint8_t value);

    std::vector<std::uint8_t>& bytes() { return bytes_; }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

// Backing for every address the chip does not model: remembers what was written and reads 0
// elsewhere, so the debugger never sees a bus fault.
class SparseWordStore {
public:
    std::uint32_t read(std::uint32_t address, AccessSize size) const;
    void write(std::uint32_t address, AccessSize size, std::uint32_t value);

private:
    std::unordered_map<std::uint32_t, std::uint32_t> words_;
};

} // namespace corvane::gd32sim
