#pragma once

// The GD32E23x option bytes, as the user manual lays them out at OPTION_BYTES: six bytes, each
// in the low half of a half-word whose high half holds its complement. SPC (security protection:
// 0xA5 off, 0xCC high, anything else low), USER (the bits below), DATA0, DATA1 (free for the
// user), WP0 and WP1 (write protection, a 0 bit protects). The chip loads them at a reset.
#include "fw_image/chip.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::fw_image {

inline constexpr std::uint8_t SPC_OFF = 0xA5;
inline constexpr std::uint8_t SPC_HIGH = 0xCC;

// Each write protection bit keeps four pages from being erased or programmed.
inline constexpr std::int64_t WP_BLOCK = 4 * FLASH_PAGE_SIZE;
inline constexpr unsigned WP_BITS = 16;

struct OptionBytes {
    std::uint8_t spc = SPC_OFF;
    std::uint8_t user = 0xFF;
    std::uint8_t data0 = 0xFF;
    std::uint8_t data1 = 0xFF;
    std::uint16_t wp = 0xFFFF; // WP1 in the high byte
    // Every byte's complement is as the chip needs it (an erased area's is not).
    bool complements_ok = true;

    bool operator==(const OptionBytes&) const = default;
};

// The four words at OPTION_BYTES, lowest address first, as the debugger reads them.
OptionBytes decode_option_bytes(const std::array<std::uint32_t, 4>& words);
// A byte as the chip stores it: itself in the low half, its complement in the high half.
constexpr std::uint16_t with_complement(std::uint8_t byte) {
    return static_cast<std::uint16_t>(byte | ((~byte & 0xFFu) << 8));
}

// The USER byte's bits by the user manual's names; bits 3 and 7 are reserved.
struct UserBit {
    std::string_view name;
    unsigned bit;
    std::string_view when_set, when_clear;
};
inline constexpr std::array<UserBit, 6> USER_BITS{{
    {"nWDG_HW", 0, "软件启动看门狗 (FWDGT)", "硬件看门狗: 上电即运行"},
    {"nRST_DPSLP", 1, "进入深度睡眠时不复位", "进入深度睡眠时产生复位"},
    {"nRST_STDBY", 2, "进入待机时不复位", "进入待机时产生复位"},
    {"nBOOT1", 4, "BOOT1 为 0", "BOOT1 为 1"},
    {"VDDA_VISOR", 5, "VDDA 电压监测开启", "VDDA 电压监测关闭"},
    {"SRAM_PARITY_CHECK", 6, "SRAM 奇偶校验关闭", "SRAM 奇偶校验开启"},
}};

// What the user asked to change; what is not named stays as the chip has it.
struct OptionChanges {
    std::uint8_t user_set = 0, user_clear = 0; // USER bits to set and to clear
    std::optional<std::uint8_t> data0, data1;
    std::optional<std::uint16_t> wp;
    bool empty() const { return (user_set | user_clear) == 0 && !data0 && !data1 && !wp; }
};

// Adds one "NAME=VALUE": a USER bit by its name (0 or 1, the name in any case), data0 or data1
// (a byte), wp (16 bits). ArgumentError with the user-facing message otherwise; the read
// protection is refused: it changes through lock and unlock only.
void add_option_change(OptionChanges& changes, std::string_view text);
OptionChanges parse_option_changes(const std::vector<std::string>& texts);
// The bytes as they are after the changes; SPC and the reserved bits as they were.
OptionBytes apply_changes(const OptionBytes& bytes, const OptionChanges& changes);

// "关 (0xA5)", "低级 (0x00)", "高级 (0xCC)".
std::string spc_text(std::uint8_t spc);
// "off", "low", "high".
std::string_view spc_level(std::uint8_t spc);
// The flash ranges the write protection keeps, "0x08000000-0x08000FFF", for a part of flash_size.
std::vector<std::string> protected_ranges(std::uint16_t wp, std::int64_t flash_size);
// The lines that show the bytes: SPC, each USER bit with its meaning, DATA0/DATA1, WP.
std::vector<std::string> describe_option_bytes(const OptionBytes& bytes, std::int64_t flash_size);

} // namespace corvane::fw_image
