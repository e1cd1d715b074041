#include "transfer/ymodem.hpp"

#include "common/error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>

namespace corvane::transfer {

std::uint16_t crc16(std::span<const std::uint8_t> bytes) {
    std::uint16_t crc = 0;
    for (const std::uint8_t byte : bytes) {
        crc = static_cast<std::uint16_t>(crc ^ (byte << 8));
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

std::vector<std::uint8_t> frame_block(std::uint8_t number, std::span<const std::uint8_t> payload,
                                      std::uint8_t fill) {
    if (payload.size() > DATA_BLOCK_SIZE)
        throw ArgumentError(fmt::format("block payload of {} bytes", payload.size()));
    const std::size_t size =
        payload.size() <= HEADER_BLOCK_SIZE ? HEADER_BLOCK_SIZE : DATA_BLOCK_SIZE;
    std::vector<std::uint8_t> block;
    block.reserve(size + BLOCK_OVERHEAD);
    block.push_back(size == HEADER_BLOCK_SIZE ? SOH : STX);
    block.push_back(number);
    block.push_back(static_cast<std::uint8_t>(~number));
    block.insert(block.end(), payload.begin(), payload.end());
    block.resize(3 + size, fill);
    const std::uint16_t crc = crc16(std::span(block).subspan(3));
    block.push_back(static_cast<std::uint8_t>(crc >> 8));
    block.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    return block;
}

namespace {

// The longest prefix of name that leaves room for the size and both NULs, ending on a whole
// UTF-8 character.
std::string_view fitting_name(std::string_view name, std::size_t room) {
    if (name.size() <= room)
        return name;
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
        --cut;
    return name.substr(0, cut);
}

} // namespace

std::vector<std::uint8_t> header_block(std::string_view file_name, std::int64_t size) {
    const std::size_t slash = file_name.find_last_of("/\\");
    const std::string_view base =
        slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
    const std::string size_text = std::to_string(size);
    const std::string_view name = fitting_name(base, HEADER_BLOCK_SIZE - size_text.size() - 2);
    std::vector<std::uint8_t> payload(name.begin(), name.end());
    payload.push_back(0);
    payload.insert(payload.end(), size_text.begin(), size_text.end());
    payload.push_back(0);
    return frame_block(0, payload, 0);
}

std::vector<std::uint8_t> closing_block() {
    return frame_block(0, {}, 0);
}

namespace {

std::optional<char> simple_escape(char c) {
    switch (c) {
    case 'r':
        return '\r';
    case 'n':
        return '\n';
    case 't':
        return '\t';
    case '\\':
        return '\\';
    default:
        return std::nullopt;
    }
}

} // namespace

std::string parse_escapes(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (i + 1 == text.size())
            throw ArgumentError(fmt::format("触发文本以单个 \\ 结尾: {}", text));
        const char kind = text[i + 1];
        if (const std::optional<char> simple = simple_escape(kind)) {
            out += *simple;
            ++i;
            continue;
        }
        unsigned value = 0;
        const char* digits = text.data() + i + 2;
        const char* end = text.data() + std::min(text.size(), i + 4);
        if (kind != 'x' || end - digits != 2 || std::from_chars(digits, end, value, 16).ptr != end)
            throw ArgumentError(fmt::format("触发文本的转义无效 (可用 \\r \\n \\t \\\\ \\xNN): {}",
                                            text.substr(i, 4)));
        out += static_cast<char>(value);
        i += 3;
    }
    return out;
}

} // namespace corvane::transfer
