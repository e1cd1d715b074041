#include "production/serial_number.hpp"

#include "common/error.hpp"
#include "common/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>

namespace corvane::production {
namespace {

constexpr int MAX_DIGITS = 32;

// Plain decimal digits only: no sign, no spaces, no hexadecimal, nothing beyond 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (err != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

[[noreturn]] void bad_start(std::string_view text) {
    throw ArgumentError(fmt::format(
        "序列号起始值无效: {} (格式 START[:STEP], 十进制, STEP 至少为 1, 例如 1000 或 1000:2)",
        text));
}

[[noreturn]] void bad_format(std::string_view text) {
    throw ArgumentError(
        fmt::format("序列号格式无效: {} (可选 u32le、u32be、u16le 或 ascii:N, N 为 1 到 {})", text,
                    MAX_DIGITS));
}

// 10^N - 1 for an ascii record of N digits.
std::uint64_t largest_number(const RecordFormat& format) {
    switch (format.kind) {
    case RecordKind::u16le:
        return UINT16_MAX;
    case RecordKind::u32le:
    case RecordKind::u32be:
        return UINT32_MAX;
    case RecordKind::ascii:
        break;
    }
    // From 20 digits on, every 64-bit number fits.
    if (format.digits >= 20)
        return UINT64_MAX;
    std::uint64_t largest = 0;
    for (int i = 0; i < format.digits; ++i)
        largest = largest * 10 + 9;
    return largest;
}

} // namespace

SerialStart parse_serial_start(std::string_view text) {
    const std::size_t colon = text.find(':');
    const auto start = parse_decimal(text.substr(0, colon));
    const auto step = colon == std::string_view::npos ? std::optional<std::uint64_t>(1)
                                                      : parse_decimal(text.substr(colon + 1));
    if (!start || !step || *step == 0)
        bad_start(text);
    return {*start, *step};
}

RecordFormat parse_record_format(std::string_view text) {
    const std::string lower = ascii_lower(text);
    if (lower == "u16le")
        return {RecordKind::u16le};
    if (lower == "u32le")
        return {RecordKind::u32le};
    if (lower == "u32be")
        return {RecordKind::u32be};
    constexpr std::string_view ascii_prefix = "ascii:";
    if (lower.starts_with(ascii_prefix))
        if (const auto n = parse_decimal(std::string_view(lower).substr(ascii_prefix.size()));
            n && *n >= 1 && *n <= MAX_DIGITS)
            return {RecordKind::ascii, static_cast<int>(*n)};
    bad_format(text);
}

std::string format_text(const RecordFormat& format) {
    switch (format.kind) {
    case RecordKind::u16le:
        return "u16le";
    case RecordKind::u32le:
        return "u32le";
    case RecordKind::u32be:
        return "u32be";
    case RecordKind::ascii:
        break;
    }
    return fmt::format("ascii:{}", format.digits);
}

void check_fits(std::uint64_t number, const RecordFormat& format) {
    if (number > largest_number(format))
        throw ArgumentError(fmt::format("序列号 {} 超出格式 {} 的范围 (最大 {})", number,
                                        format_text(format), largest_number(format)));
}

std::vector<std::uint8_t> record_bytes(std::uint64_t number, const RecordFormat& format) {
    check_fits(number, format);
    auto byte = [number](int index) { return static_cast<std::uint8_t>(number >> (8 * index)); };
    switch (format.kind) {
    case RecordKind::u16le:
        return {byte(0), byte(1)};
    case RecordKind::u32le:
        return {byte(0), byte(1), byte(2), byte(3)};
    case RecordKind::u32be:
        return {byte(3), byte(2), byte(1), byte(0)};
    case RecordKind::ascii:
        break;
    }
    const std::string text = fmt::format("{:0{}}", number, format.digits);
    return {text.begin(), text.end()};
}

fw_image::Image with_record(const fw_image::Image& image, std::int64_t address,
                            std::span<const std::uint8_t> bytes, std::int64_t flash_size,
                            std::int64_t flash_base) {
    const fw_image::Extent record{address, static_cast<std::int64_t>(bytes.size())};
    if (bytes.empty())
        throw ArgumentError("序列号记录为空");
    const std::int64_t size = std::clamp<std::int64_t>(flash_size, 0, std::int64_t{1} << 32);
    if (!fw_image::lies_within(record, flash_base, flash_base + size))
        // Named by its start alone: its end may be past any address.
        throw ArgumentError(fmt::format("序列号记录 0x{:08X} ({} B) 超出 Flash 0x{:08X}-0x{:08X}",
                                        address, bytes.size(), flash_base, flash_base + size - 1));
    for (const fw_image::Segment& s : image.segments)
        if (!s.data.empty() && s.address < record.end() && address < s.end())
            throw ArgumentError(fmt::format(
                "序列号记录 {} 与固件数据 {} 重叠, 请换一个记录地址",
                fw_image::describe(record, "B"),
                fw_image::describe({s.address, static_cast<std::int64_t>(s.data.size())}, "B")));
    fw_image::Image out = image;
    const auto at =
        std::find_if(out.segments.begin(), out.segments.end(),
                     [address](const fw_image::Segment& s) { return s.address > address; });
    out.segments.insert(at, fw_image::Segment{address, {bytes.begin(), bytes.end()}});
    return out;
}

} // namespace corvane::production
