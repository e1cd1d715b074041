#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace corvane::test {

// Firmware files in the formats OpenOCD reads, made on the spot from bytes and an address.
void write_intel_hex(const std::filesystem::path& path, std::uint32_t address,
                     const std::vector<std::uint8_t>& data);
void write_elf32_arm(const std::filesystem::path& path, std::uint32_t address,
                     const std::vector<std::uint8_t>& data);

// One program header of an ELF made for a test; file bytes are data, memsz defaults to its size.
struct ElfSegment {
    std::uint32_t type = 1; // PT_LOAD
    std::uint32_t vaddr = 0;
    std::uint32_t paddr = 0;
    std::vector<std::uint8_t> data;
    std::uint32_t memsz = 0; // 0: the data's size
};
// A 32-bit little-endian ARM executable with these program headers and no sections.
std::vector<std::uint8_t> elf32_arm(const std::vector<ElfSegment>& segments);

} // namespace corvane::test
