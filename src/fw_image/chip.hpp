#pragma once

// What Corvane knows of the GD32E23x chips, in one place: the parts and their flash, the OpenOCD
// target file, the registers the scripts read and the flash's layout.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::fw_image {

// The flash starts here on every part; it is erased and written in pages of 1 KiB.
inline constexpr std::int64_t FLASH_BASE_DEFAULT = 0x08000000;
inline constexpr std::int64_t FLASH_PAGE_SIZE = 1024;
// What erasing bytes from the flash's start takes: the whole pages that hold them.
inline constexpr std::int64_t whole_pages(std::int64_t bytes) {
    const std::int64_t part = bytes % FLASH_PAGE_SIZE;
    return part == 0 || bytes > INT64_MAX - FLASH_PAGE_SIZE ? bytes
                                                            : bytes - part + FLASH_PAGE_SIZE;
}
// The largest part's flash: the size given when none is.
inline constexpr std::int64_t FLASH_SIZE_DEFAULT = 0x10000;
inline constexpr std::string_view TARGET_DEFAULT = "target/gd32e23x.cfg";

// Registers: DBG_ID (the device id in its low 12 bits), FMC_OBSTAT (bit 1 while read
// protection is on), the flash size in KiB (low half-word), the option bytes' protection word
// and the 96-bit unique id.
inline constexpr std::uint32_t DBG_ID = 0x40015800;
inline constexpr std::uint32_t FMC_OBSTAT = 0x4002201C;
inline constexpr std::uint32_t FLASH_SIZE_REGISTER = 0x1FFFF7E0;
inline constexpr std::uint32_t OPTION_BYTES = 0x1FFFF800;
inline constexpr std::uint32_t UNIQUE_ID = 0x1FFFF7AC;
// DBG_ID's device id on every GD32E23x.
inline constexpr std::uint32_t GD32E23X_DEVICE_ID = 0x410;

struct ChipProfile {
    std::string_view model;
    std::string_view target;
    std::int64_t flash;
    std::int64_t ram;
};

inline constexpr std::array<ChipProfile, 4> CHIP_PROFILES{{
    {"GD32E230F4", TARGET_DEFAULT, 0x4000, 4096},
    {"GD32E230F6", TARGET_DEFAULT, 0x8000, 4096},
    {"GD32E230F8", TARGET_DEFAULT, 0x10000, 8192},
    {"GD32E230C8", TARGET_DEFAULT, 0x10000, 8192},
}};

// No chip for a model not in the table.
const ChipProfile* find_chip(std::string_view model);
// A model not in the table gets the family's target file and the largest flash.
std::string chip_target(std::string_view model);
std::int64_t chip_flash(std::string_view model);
// The flash as the settings and fields show it: "0x4000".
std::string chip_flash_size(std::string_view model);

} // namespace corvane::fw_image
