#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace corvane::fw_image {

inline constexpr std::int64_t FLASH_BASE_DEFAULT = 0x08000000;
inline constexpr std::int64_t APP_ADDR_DEFAULT = 0x08002000;
inline constexpr std::int64_t FLAG_ADDR_DEFAULT = 0x0800FFFC;
inline constexpr std::int64_t FLAG_VALUE_DEFAULT = 0xEEEEEEEE;

struct ChipProfile {
    std::string_view model;
    std::string_view target;
    std::int64_t flash;
    std::int64_t ram;
};

inline constexpr std::array<ChipProfile, 4> CHIP_PROFILES{{
    {"GD32E230F4", "target/gd32e23x.cfg", 0x4000, 4096},
    {"GD32E230F6", "target/gd32e23x.cfg", 0x8000, 4096},
    {"GD32E230F8", "target/gd32e23x.cfg", 0x10000, 8192},
    {"GD32E230C8", "target/gd32e23x.cfg", 0x10000, 8192},
}};

// Reads the numeric text users type for addresses, sizes and bytes: decimal with an optional
// sign, or 0x hexadecimal; an optional k or m multiplier; single underscores between digits.
// Anything else, including a value that does not fit 64 bits, is no value.
std::optional<std::int64_t> parse_int(std::string_view text);

// The largest image the pad and merge operations read or write. This family has at most
// 64 KiB of flash; the limit is generous, and keeps a wrong file or a typing error in a size
// from taking all memory.
inline constexpr std::int64_t MAX_IMAGE_SIZE = 16 * 1024 * 1024;

struct PadResult {
    std::int64_t original_size; // as read, which a file's reported size need not be (/proc)
    std::int64_t padded_size;
};

// Pads src to a multiple of align with the low byte of pad_byte and writes it to dst (which
// may be src). Throws ArgumentError (also for an input or result above MAX_IMAGE_SIZE) or
// FileError.
PadResult pad_bin(const std::filesystem::path& src, const std::filesystem::path& dst,
                  std::int64_t align, std::int64_t pad_byte = 255);

struct MergeResult {
    std::int64_t bootloader_size;
    std::int64_t app_size;
    std::int64_t output_size;
    std::int64_t app_addr;
    std::int64_t flag_addr;
};

// Lays bootloader, application and a little-endian 32-bit flag into one image of the whole
// flash, 0xFF elsewhere. Throws ArgumentError for a layout that does not fit, a flash size
// above MAX_IMAGE_SIZE or an output that is one of the inputs; FileError.
MergeResult merge_firmware(const std::filesystem::path& bootloader_path,
                           const std::filesystem::path& app_path,
                           const std::filesystem::path& output_path, std::int64_t app_addr,
                           std::int64_t flag_addr, std::int64_t flash_size,
                           std::int64_t flag_value = FLAG_VALUE_DEFAULT);

} // namespace corvane::fw_image
