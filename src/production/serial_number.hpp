#pragma once

#include "fw_image/fw_image.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::production {

// Where the serial numbers of a production run start and how far each board moves them on:
// "START[:STEP]", decimal, STEP at least 1 (1 when left out).
struct SerialStart {
    std::uint64_t start = 0;
    std::uint64_t step = 1;
};

// Throws ArgumentError for anything but decimal numbers that fit 64 bits and a step of at
// least 1.
SerialStart parse_serial_start(std::string_view text);

// How a serial number is laid out in the board's flash.
enum class RecordKind {
    u16le, // 2 bytes, little-endian
    u32le, // 4 bytes, little-endian
    u32be, // 4 bytes, big-endian
    ascii, // exactly `digits` decimal characters, zero-padded, no terminator
};

struct RecordFormat {
    RecordKind kind = RecordKind::u32le;
    int digits = 0; // ascii only: 1 to 32
};

// "u16le", "u32le", "u32be" or "ascii:N" (N from 1 to 32), in any letter case. Throws
// ArgumentError for anything else.
RecordFormat parse_record_format(std::string_view text);
// The format as it is written: "u32le", "ascii:8".
std::string format_text(const RecordFormat& format);

// Throws ArgumentError, naming the number and the format, for a number the format cannot hold
// (more digits than an ascii record has, beyond 16 or 32 bits).
void check_fits(std::uint64_t number, const RecordFormat& format);

// The record's bytes for a number; the same refusal as check_fits.
std::vector<std::uint8_t> record_bytes(std::uint64_t number, const RecordFormat& format);

// The image with the record as one more segment, so that one erase-program-verify pass writes
// both. The record must lie inside the flash [flash_base, flash_base + flash_size) and outside
// every segment of the image (touching one is fine). Throws ArgumentError naming the record's
// addresses and the flash or segment it hits.
fw_image::Image with_record(const fw_image::Image& image, std::int64_t address,
                            std::span<const std::uint8_t> bytes, std::int64_t flash_size,
                            std::int64_t flash_base = fw_image::FLASH_BASE_DEFAULT);

} // namespace corvane::production
