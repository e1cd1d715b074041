#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::fw_image {

// A firmware file as the bytes it puts into memory: runs of bytes at their addresses.
enum class ImageFormat { Bin, Hex, Elf, Srec };

// "BIN", "Intel HEX", "ELF", "S-record"
std::string_view format_name(ImageFormat format);

struct Segment {
    std::int64_t address = 0;
    std::vector<std::uint8_t> data;

    std::int64_t end() const { return address + static_cast<std::int64_t>(data.size()); }
};

struct Image {
    ImageFormat format = ImageFormat::Bin;
    std::vector<Segment> segments; // by address, never overlapping

    std::int64_t total_size() const;
};

// The readers throw ArgumentError with a message that says what is wrong and where.
Image read_bin(std::span<const std::uint8_t> bytes, std::int64_t base);
// Record types 00 to 05; checksums are verified and a bad record is named by its line. A
// leading UTF-8 byte order mark is skipped.
Image read_hex(std::span<const std::uint8_t> bytes);
// Motorola S-records: data in S1, S2 and S3, ended by S7, S8 or S9; checksums verified, a bad
// record named by its line, a leading byte order mark skipped.
Image read_srec(std::span<const std::uint8_t> bytes);
// 32-bit little-endian ARM executables: the loadable segments' file bytes at their load
// addresses (as OpenOCD places them), so initialised data lands where startup copies it from.
Image read_elf(std::span<const std::uint8_t> bytes);

// The format by content, as OpenOCD tells it whatever the file's name: ELF magic, the start of
// an Intel HEX or S-record record (after a byte order mark, which OpenOCD itself does not skip),
// else raw bytes.
ImageFormat detect_format(std::span<const std::uint8_t> bytes);

// Reads a file in whichever format its content is; raw bytes land at bin_base. Read errors are
// FileError, format errors ArgumentError naming the file. The data of any image is at most
// MAX_IMAGE_SIZE bytes, refused before it is copied.
Image read_image(const std::filesystem::path& path, std::int64_t bin_base);

// Reads firmware as OpenOCD will place it for programming: a file named *.bin is given base,
// which OpenOCD adds to the addresses of whatever format the file holds (raw bytes start
// there); any other file keeps its own addresses, raw bytes at 0. Text with a byte order mark,
// which OpenOCD would write as raw bytes, is refused.
Image read_firmware(const std::filesystem::path& path, std::int64_t base);

// Intel HEX text of the image: 16 data bytes a record, extended linear addresses, end record.
// Throws ArgumentError for bytes beyond the 32-bit address space.
std::string write_hex(const Image& image);

// The zlib CRC-32 (reflected polynomial 0xEDB88320), continued from crc.
std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);
// The CRC-32 of all segments' bytes in address order, gaps left out.
std::uint32_t crc32(const Image& image);

// A range of addresses that a part of an image covers, without its bytes.
struct Extent {
    std::int64_t address = 0;
    std::int64_t size = 0;

    std::int64_t end() const { return address + size; }
};

std::vector<Extent> extents_of(const Image& image);

// The address after the image's last byte; none for an image without segments.
std::optional<std::int64_t> end_address(const Image& image);

// The one placement rule shared by merge, the flash check and the window's flash map: an extent
// lies in [from, to) when all its bytes do; an empty one needs only its address in [from, to].
bool lies_within(const Extent& extent, std::int64_t from, std::int64_t to);

// "0x08002000-0x08002FFF (4096 bytes)", the way messages name an extent.
std::string describe(const Extent& extent, std::string_view bytes_word = "bytes");

// Refuses, before anything is programmed, an image with bytes outside the flash
// [FLASH_BASE_DEFAULT, + flash_size): ArgumentError with a message for the user that names the
// first such segment.
void check_fits_flash(const Image& image, std::int64_t flash_size);

} // namespace corvane::fw_image
