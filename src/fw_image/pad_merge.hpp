#pragma once

#include "fw_image/chip.hpp"
#include "fw_image/image.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane::fw_image {

inline constexpr std::int64_t APP_ADDR_DEFAULT = 0x08002000;
inline constexpr std::int64_t FLAG_ADDR_DEFAULT = 0x0800FFFC;
inline constexpr std::int64_t FLAG_VALUE_DEFAULT = 0xEEEEEEEE;

// The largest image the pad and merge operations read or write. This family has at most
// 64 KiB of flash; the limit is generous, and keeps a wrong file or a typing error in a size
// from taking all memory.
inline constexpr std::int64_t MAX_IMAGE_SIZE = 16 * 1024 * 1024;

struct PadResult {
    std::int64_t original_size; // as read, which a file's reported size need not be (/proc)
    std::int64_t padded_size;
    std::uint32_t crc32 = 0; // of the padded image
};

// Extends data to a multiple of align with the low byte of pad_byte and returns how many bytes
// were added. Throws ArgumentError for an align that is not positive or a result above
// MAX_IMAGE_SIZE.
std::int64_t pad_bytes(std::vector<std::uint8_t>& data, std::int64_t align,
                       std::int64_t pad_byte = 255);

// The image as one run of bytes from its lowest address to its end, gaps filled with 0xFF as
// erased flash reads; empty for an image without data. Throws ArgumentError when that run
// would be larger than MAX_IMAGE_SIZE (segments far apart).
std::vector<std::uint8_t> flat_bytes(const Image& image);

// Pads src to a multiple of align with the low byte of pad_byte and writes it to dst (which
// may be src). Throws ArgumentError (also for a result above MAX_IMAGE_SIZE) or FileError
// (also for an input above it).
PadResult pad_bin(const std::filesystem::path& src, const std::filesystem::path& dst,
                  std::int64_t align, std::int64_t pad_byte = 255);

struct MergeResult {
    std::int64_t bootloader_size;
    std::int64_t app_size;
    std::int64_t output_size;
    std::int64_t app_addr;
    std::int64_t flag_addr;
    std::uint32_t crc32 = 0; // of the whole image's bytes
};

// A part of a merge as the layout rule sees it. A BIN is one run of bytes that the rule places
// (the bootloader at the flash base, the application at the application address); a HEX or
// ELF keeps the addresses it carries.
struct MergePart {
    ImageFormat format = ImageFormat::Bin;
    std::vector<Extent> extents; // a BIN: exactly one, whose address the rule sets

    static MergePart bin(std::int64_t size) { return {ImageFormat::Bin, {{0, size}}}; }
    static MergePart of(const Image& image);
};

struct PlacedExtent {
    Extent extent;
    bool outside_region = false; // not inside the region its part must stay in
};

// Where the parts of a merge land, and the merge's verdict on it.
struct MergeLayout {
    std::vector<PlacedExtent> bootloader;
    std::vector<PlacedExtent> app;
    std::string problem; // the message of the first rule the merge breaks; empty when none
};

// The rules of the merge, in the order it checks them: the application address and the flag
// word inside the flash, a flash of at most MAX_IMAGE_SIZE, the bootloader inside [flash base,
// application address), the application inside [application address, flag address). Parts not
// chosen yet are left out.
MergeLayout merge_layout(const std::optional<MergePart>& bootloader,
                         const std::optional<MergePart>& app, std::int64_t app_addr,
                         std::int64_t flag_addr, std::int64_t flash_size);

// Lays bootloader, application and a little-endian 32-bit flag into one image of the whole
// flash, 0xFF elsewhere. Either input may be BIN, Intel HEX or ELF; the output is Intel HEX
// when its name ends in .hex, else the raw image. Throws ArgumentError for a layout that does
// not fit, an input that cannot be read as its format, a flash size above MAX_IMAGE_SIZE or an
// output that is one of the inputs; FileError.
MergeResult merge_firmware(const std::filesystem::path& bootloader_path,
                           const std::filesystem::path& app_path,
                           const std::filesystem::path& output_path, std::int64_t app_addr,
                           std::int64_t flag_addr, std::int64_t flash_size,
                           std::int64_t flag_value = FLAG_VALUE_DEFAULT);

} // namespace corvane::fw_image
