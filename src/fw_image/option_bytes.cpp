#include "fw_image/option_bytes.hpp"

#include "common/error.hpp"
#include "common/text.hpp"
#include "fw_image/parse_int.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace corvane::fw_image {

namespace {

constexpr unsigned RESERVED_USER_BITS[] = {3, 7};

// The byte in a half-word's low half; its complement must fill the high half.
std::uint8_t byte_of(std::uint16_t half_word, bool& complements_ok) {
    const auto byte = static_cast<std::uint8_t>(half_word);
    complements_ok = complements_ok && half_word == with_complement(byte);
    return byte;
}

std::uint16_t half_word(const std::array<std::uint32_t, 4>& words, unsigned index) {
    return static_cast<std::uint16_t>(words[index / 2] >> (16 * (index % 2)));
}

const UserBit* find_user_bit(std::string_view name) {
    for (const UserBit& bit : USER_BITS)
        if (ascii_lower(bit.name) == ascii_lower(name))
            return &bit;
    return nullptr;
}

std::string known_names() {
    std::string names;
    for (const UserBit& bit : USER_BITS)
        names += std::string(bit.name) + ", ";
    return names + "data0, data1, wp";
}

// The value of NAME=VALUE as a number from 0 to max.
std::int64_t value_up_to(std::string_view name, std::string_view text, std::int64_t max) {
    const auto value = parse_int(text);
    if (!value || *value < 0 || *value > max)
        throw ArgumentError(
            fmt::format("选项字节 {} 的值无效: {} (应为 0 到 0x{:X})", name, trim(text), max));
    return *value;
}

} // namespace

OptionBytes decode_option_bytes(const std::array<std::uint32_t, 4>& words) {
    OptionBytes b;
    b.spc = byte_of(half_word(words, 0), b.complements_ok);
    b.user = byte_of(half_word(words, 1), b.complements_ok);
    b.data0 = byte_of(half_word(words, 2), b.complements_ok);
    b.data1 = byte_of(half_word(words, 3), b.complements_ok);
    const std::uint8_t wp0 = byte_of(half_word(words, 4), b.complements_ok);
    const std::uint8_t wp1 = byte_of(half_word(words, 5), b.complements_ok);
    b.wp = static_cast<std::uint16_t>(wp0 | (wp1 << 8));
    return b;
}

void add_option_change(OptionChanges& changes, std::string_view text) {
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos)
        throw ArgumentError(
            fmt::format("选项字节的设置应写成 名称=值: {} (名称: {})", text, known_names()));
    const std::string name = trim(text.substr(0, equals));
    const std::string_view value = text.substr(equals + 1);
    const std::string lower = ascii_lower(name);
    if (lower == "spc" || lower == "rdp" || lower == "read_protection")
        throw ArgumentError("读保护 (SPC) 不能用 --set-option 改动: 开启读保护请用 --lock, "
                            "解除请用 --unlock (会擦除整片 Flash)。");
    if (const UserBit* bit = find_user_bit(name)) {
        const auto mask = static_cast<std::uint8_t>(1u << bit->bit);
        const bool set = value_up_to(bit->name, value, 1) == 1;
        changes.user_set =
            static_cast<std::uint8_t>(set ? changes.user_set | mask : changes.user_set & ~mask);
        changes.user_clear =
            static_cast<std::uint8_t>(set ? changes.user_clear & ~mask : changes.user_clear | mask);
    } else if (lower == "data0") {
        changes.data0 = static_cast<std::uint8_t>(value_up_to("data0", value, 0xFF));
    } else if (lower == "data1") {
        changes.data1 = static_cast<std::uint8_t>(value_up_to("data1", value, 0xFF));
    } else if (lower == "wp") {
        changes.wp = static_cast<std::uint16_t>(value_up_to("wp", value, 0xFFFF));
    } else {
        throw ArgumentError(fmt::format("没有名为 {} 的选项字节 (可用: {})", name, known_names()));
    }
}

OptionChanges parse_option_changes(const std::vector<std::string>& texts) {
    OptionChanges changes;
    for (const std::string& text : texts)
        add_option_change(changes, text);
    return changes;
}

OptionBytes apply_changes(const OptionBytes& bytes, const OptionChanges& changes) {
    OptionBytes out = bytes;
    out.user = static_cast<std::uint8_t>((bytes.user | changes.user_set) & ~changes.user_clear);
    out.data0 = changes.data0.value_or(bytes.data0);
    out.data1 = changes.data1.value_or(bytes.data1);
    out.wp = changes.wp.value_or(bytes.wp);
    out.complements_ok = true;
    return out;
}

std::string_view spc_level(std::uint8_t spc) {
    return spc == SPC_OFF ? "off" : spc == SPC_HIGH ? "high" : "low";
}

std::string spc_text(std::uint8_t spc) {
    const std::string_view level = spc == SPC_OFF    ? "关"
                                   : spc == SPC_HIGH ? "高级 (调试接口永久关闭)"
                                                     : "低级";
    return fmt::format("{} (0x{:02X})", level, spc);
}

std::vector<std::string> protected_ranges(std::uint16_t wp, std::int64_t flash_size) {
    std::vector<std::string> ranges;
    const auto blocks = static_cast<unsigned>(
        std::min<std::int64_t>(WP_BITS, (flash_size + WP_BLOCK - 1) / WP_BLOCK));
    for (unsigned first = 0; first < blocks;) {
        if ((wp >> first) & 1u) {
            ++first;
            continue;
        }
        unsigned end = first;
        while (end < blocks && ((wp >> end) & 1u) == 0)
            ++end;
        const std::int64_t last = std::min(end * WP_BLOCK, flash_size) - 1;
        ranges.push_back(fmt::format("0x{:08X}-0x{:08X}", FLASH_BASE_DEFAULT + first * WP_BLOCK,
                                     FLASH_BASE_DEFAULT + last));
        first = end;
    }
    return ranges;
}

std::vector<std::string> describe_option_bytes(const OptionBytes& b, std::int64_t flash_size) {
    std::vector<std::string> lines{fmt::format("SPC (读保护): {}", spc_text(b.spc)),
                                   fmt::format("USER 0x{:02X}:", b.user)};
    for (const UserBit& bit : USER_BITS) {
        const bool set = ((b.user >> bit.bit) & 1u) != 0;
        lines.push_back(fmt::format("  {} = {}: {}", bit.name, set ? 1 : 0,
                                    set ? bit.when_set : bit.when_clear));
    }
    for (const unsigned bit : RESERVED_USER_BITS)
        lines.push_back(fmt::format("  bit {} = {} (保留)", bit, (b.user >> bit) & 1u));
    lines.push_back(fmt::format("DATA0 = 0x{:02X}, DATA1 = 0x{:02X}", b.data0, b.data1));
    const std::vector<std::string> ranges = protected_ranges(b.wp, flash_size);
    std::string wp = fmt::format("WP = 0x{:04X}: ", b.wp);
    if (ranges.empty())
        wp += "无写保护";
    else
        for (std::size_t i = 0; i < ranges.size(); ++i)
            wp += (i == 0 ? "写保护 " : ", ") + ranges[i];
    lines.push_back(wp);
    if (!b.complements_ok)
        lines.emplace_back("选项字节的反码不正确 (区域已擦除或损坏): 芯片复位后会处于读保护状态。");
    return lines;
}

} // namespace corvane::fw_image
