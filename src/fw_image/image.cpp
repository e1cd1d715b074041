#include "fw_image/image.hpp"

#include "common/error.hpp"
#include "fw_image/fw_image.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace corvane::fw_image {
namespace {

constexpr std::size_t HEX_RECORD_BYTES = 16;

void append_record(std::string& out, std::uint16_t offset, std::uint8_t type,
                   std::span<const std::uint8_t> data) {
    static constexpr char digits[] = "0123456789ABCDEF";
    const auto put = [&out](std::uint8_t b) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    };
    auto sum = static_cast<std::uint8_t>(data.size() + (offset >> 8) + offset + type);
    out += ':';
    put(static_cast<std::uint8_t>(data.size()));
    put(static_cast<std::uint8_t>(offset >> 8));
    put(static_cast<std::uint8_t>(offset));
    put(type);
    for (std::uint8_t b : data) {
        put(b);
        sum = static_cast<std::uint8_t>(sum + b);
    }
    put(static_cast<std::uint8_t>(-sum));
    out += '\n';
}

// Eight tables, so the CRC takes eight bytes a step ("slicing by 8"): a merged image of 1 MiB
// is fingerprinted in well under a millisecond.
constexpr std::array<std::array<std::uint32_t, 256>, 8> CRC_TABLES = [] {
    std::array<std::array<std::uint32_t, 256>, 8> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][i] = c;
    }
    for (std::size_t k = 1; k < 8; ++k)
        for (std::size_t i = 0; i < 256; ++i)
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}();

std::uint32_t load_le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

} // namespace

std::string write_hex(const Image& image) {
    std::string out;
    out.reserve(static_cast<std::size_t>(image.total_size()) * 2 + image.segments.size() * 16 + 64);
    std::int64_t upper = -1;
    for (const Segment& s : image.segments) {
        if (s.address < 0 || s.end() > (std::int64_t{1} << 32))
            throw ArgumentError(fmt::format(
                "data at 0x{:X} lies outside the 32-bit range of Intel HEX", s.address));
        std::size_t i = 0;
        while (i < s.data.size()) {
            const std::int64_t at = s.address + static_cast<std::int64_t>(i);
            if (at >> 16 != upper) {
                upper = at >> 16;
                const std::uint8_t ela[] = {static_cast<std::uint8_t>(upper >> 8),
                                            static_cast<std::uint8_t>(upper)};
                append_record(out, 0, 0x04, ela);
            }
            // A record never crosses a 64 KiB boundary: its 16-bit offset would wrap.
            const std::size_t to_boundary = static_cast<std::size_t>(0x10000 - (at & 0xFFFF));
            const std::size_t n = std::min({HEX_RECORD_BYTES, s.data.size() - i, to_boundary});
            append_record(out, static_cast<std::uint16_t>(at & 0xFFFF), 0x00,
                          std::span(s.data).subspan(i, n));
            i += n;
        }
    }
    out += ":00000001FF\n";
    return out;
}

std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
    const auto& t = CRC_TABLES;
    crc = ~crc;
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    for (; n >= 8; p += 8, n -= 8) {
        const std::uint32_t lo = crc ^ load_le32(p);
        const std::uint32_t hi = load_le32(p + 4);
        crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
              t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    }
    for (; n > 0; ++p, --n)
        crc = t[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

std::uint32_t crc32(const Image& image) {
    std::uint32_t crc = 0;
    for (const Segment& s : image.segments)
        crc = crc32(s.data, crc);
    return crc;
}

std::vector<Extent> extents_of(const Image& image) {
    std::vector<Extent> out;
    for (const Segment& s : image.segments)
        out.push_back({s.address, static_cast<std::int64_t>(s.data.size())});
    return out;
}

std::optional<std::int64_t> end_address(const Image& image) {
    // Segments are kept by address and never overlap: the last one ends last.
    if (image.segments.empty())
        return std::nullopt;
    return image.segments.back().end();
}

bool lies_within(const Extent& extent, std::int64_t from, std::int64_t to) {
    if (extent.address < from || extent.address > to || extent.size < 0)
        return false;
    // Unsigned: to - address is never negative here, but may not fit a signed number.
    return static_cast<std::uint64_t>(extent.size) <=
           static_cast<std::uint64_t>(to) - static_cast<std::uint64_t>(extent.address);
}

std::string describe(const Extent& extent, std::string_view bytes_word) {
    if (extent.size <= 0)
        return fmt::format("0x{:08X} (0 {})", extent.address, bytes_word);
    return fmt::format("0x{:08X}-0x{:08X} ({} {})", extent.address, extent.end() - 1, extent.size,
                       bytes_word);
}

void check_fits_flash(const Image& image, std::int64_t flash_size) {
    // A flash size beyond the address space is no size any chip has; held to the largest
    // address a file can carry, no sum of it can overflow.
    const std::int64_t size = std::clamp<std::int64_t>(flash_size, 0, std::int64_t{1} << 32);
    const std::int64_t end = FLASH_BASE_DEFAULT + size;
    for (const Extent& e : extents_of(image))
        if (!lies_within(e, FLASH_BASE_DEFAULT, end))
            throw ArgumentError(fmt::format(
                "{} 数据 {} 超出 Flash 0x{:08X}-0x{:08X} (大小 0x{:X}), 未启动 OpenOCD。\n"
                "请检查基地址、Flash 大小或固件的链接地址。",
                format_name(image.format), describe(e, "B"), FLASH_BASE_DEFAULT, end - 1,
                flash_size));
}

} // namespace corvane::fw_image
