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

} // namespace corvane::test
