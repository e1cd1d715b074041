#include "openocd_runner/classify.hpp"

#include "fw_image/fw_image.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

namespace corvane::openocd_runner {

namespace {

constexpr std::string_view TCP_CFG_MISSING_HINT =
    "这个 OpenOCD 没有 interface/cmsis-dap-tcp.cfg (OpenOCD 0.12.0 不支持 CMSIS-DAP TCP): "
    "请使用内置的 OpenOCD 或更新的版本。";

struct Sign {
    std::string_view text; // part of one OpenOCD line
    Cause cause;
    std::string_view hint = {}; // more precise than the cause's own
};

// Texts of the real OpenOCD (Debian's 0.12.0 and the bundled build) and of the operation
// scripts' own checks. The first sign in a run names its cause: later errors are mostly
// consequences of the first.
constexpr std::array<Sign, 29> SIGNS{{
    {"unable to find a matching CMSIS-DAP device", Cause::no_probe},
    // remote_bitbang and CMSIS-DAP TCP: nothing to connect to, or a connection that broke
    // ("Error on socket 'remote_bitbang_putc': … Broken pipe") as with a probe pulled out.
    {"Error on socket '", Cause::no_probe},
    {"CMSIS-DAP: connection closed by peer", Cause::no_probe},
    // Debian's 0.12.0 aborts when remote_bitbang's connection ends in the middle of a scan.
    {"Assertion `!remote_bitbang_recv_buf_empty()' failed", Cause::no_probe},
    {"No J-Link device found", Cause::no_probe},
    {"Error: open failed", Cause::no_probe}, // ST-Link
    {"Connection reset by peer", Cause::no_probe},
    {"could not claim interface", Cause::probe_busy},
    {"unable to open CMSIS-DAP device", Cause::probe_busy},
    {"Failed to open device", Cause::probe_busy}, // J-Link
    {"LIBUSB_ERROR_BUSY", Cause::probe_busy},
    {"LIBUSB_ERROR_ACCESS", Cause::probe_busy},
    {"JTAG scan chain interrogation failed", Cause::target_not_answering},
    {"Error connecting DP", Cause::target_not_answering},
    {"init mode failed", Cause::target_not_answering}, // ST-Link
    {"not a GD32E23x", Cause::wrong_chip},
    {"UNEXPECTED", Cause::wrong_chip,
     UNEXPECTED_IDCODE_HINT}, // an IDCODE not expected (JTAG, ST-Link)
    {"Cannot identify target as a", Cause::wrong_chip},
    {"probe inaccurate", Cause::wrong_chip}, // no flash size register where a GD32E23x has one
    {"read protection is on", Cause::read_protected},
    {"stm32x device protected", Cause::read_protected},
    {"flash not erased", Cause::not_erased},
    {"checksum mismatch", Cause::verify_mismatch},
    {"option bytes read back differ", Cause::verify_mismatch},
    {"no flash bank found for address", Cause::outside_flash},
    {IMAGE_PAST_FLASH, Cause::outside_flash},
    {"couldn't open", Cause::file_error},
    {"Can't find ", Cause::openocd_missing},
    {"启动 OpenOCD 失败", Cause::openocd_missing},
    // A failed flash read ("Failed to read memory at 0x08…") is no sign of read protection: a
    // read past the end of a smaller flash fails the same way. The operation scripts ask the
    // protection bit first and say "read protection is on".
}};

// What OpenOCD says before a name it echoes; the name follows to the end of the line.
constexpr std::array<std::string_view, 3> NAME_INTRODUCERS{"couldn't open ", "Can't find ",
                                                           "启动 OpenOCD 失败"};

// Lines that carry results or a script's location, never a failure sign; a result line may end
// in a file name ("wrote 2048 bytes from file app.bin in 0.9s").
constexpr std::array<std::string_view, 5> NO_SIGN_LINES{"wrote ", "verified ", "dumped ",
                                                        "at file ", "in procedure "};

// The part of an OpenOCD line that is OpenOCD's own message: without the names of files it
// echoes (the firmware, a missing file, a script's location), which are the user's words and
// say nothing about the run however they are spelt.
std::string_view message_text(std::string_view line) {
    for (std::string_view start : NO_SIGN_LINES)
        if (line.starts_with(start))
            return {};
    // "iface.cfg:10: Error: Can't find …": the location of a failing script line goes.
    if (const std::size_t at = line.find(": Error: "); at != std::string_view::npos) {
        const std::size_t colon = line.substr(0, at).find_last_of(':');
        const std::string_view digits =
            colon == std::string_view::npos ? "" : line.substr(colon + 1, at - colon - 1);
        if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos)
            line.remove_prefix(at + 2);
    }
    for (std::string_view introducer : NAME_INTRODUCERS)
        if (const std::size_t at = line.find(introducer); at != std::string_view::npos)
            return line.substr(0, at + introducer.size());
    return line;
}

// The number after prefix in line ("device id = 0x19090410"), decimal or 0x-hexadecimal, when
// it is one T holds; never negative.
template <class T> std::optional<T> number_after(std::string_view line, std::string_view prefix) {
    const std::size_t at = line.find(prefix);
    if (at == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = line.substr(at + prefix.size());
    int base = 10;
    if (rest.starts_with("0x") || rest.starts_with("0X")) {
        rest.remove_prefix(2);
        base = 16;
    }
    std::uint64_t value = 0;
    const auto [end, err] = std::from_chars(rest.data(), rest.data() + rest.size(), value, base);
    if (err != std::errc() || end == rest.data() ||
        value > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return std::nullopt;
    return static_cast<T>(value);
}

// No GD32E23x, nor any chip OpenOCD's stm32f1x driver knows, has more flash than this; a larger
// "flash size" is not a size.
constexpr std::uint32_t MAX_FLASH_KIB = 16 * 1024;

template <class T> void keep_first(std::optional<T>& slot, std::optional<T> value) {
    if (!slot && value)
        slot = value;
}

// "1A2B3C4D 00000000 FFFFFFFF": exactly N words of 8 hex digits.
template <std::size_t N>
std::optional<std::array<std::uint32_t, N>> hex_words(std::string_view text) {
    std::array<std::uint32_t, N> words{};
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::size_t at = i * 9;
        if (text.size() < at + 8 || (i + 1 < words.size() && text.substr(at + 8, 1) != " "))
            return std::nullopt;
        const char* first = text.data() + at;
        const auto [end, err] = std::from_chars(first, first + 8, words[i], 16);
        if (err != std::errc() || end != first + 8)
            return std::nullopt;
    }
    if (text.size() != N * 9 - 1)
        return std::nullopt;
    return words;
}

} // namespace

void RunReader::note_sign(Cause cause, std::string hint) {
    if (facts_.sign != Cause::none)
        return;
    facts_.sign = cause;
    facts_.sign_hint = std::move(hint);
}

void RunReader::see(std::string_view line) {
    const std::string_view message = message_text(line);
    // OpenOCD 0.12.0 has no interface file for the network probe: the one name that tells.
    if (message.ends_with("Can't find ") &&
        line.substr(line.find("Can't find ") + 11) == "interface/cmsis-dap-tcp.cfg")
        note_sign(Cause::openocd_missing, std::string(TCP_CFG_MISSING_HINT));
    if (std::optional<Diagnosis> diagnosis = diagnosis_.see(message))
        note_sign(diagnosis->cause, std::move(diagnosis->hint));
    facts_.cmsis_dap_hid = diagnosis_.cmsis_dap_hid();
    for (const Sign& sign : SIGNS)
        if (message.find(sign.text) != std::string_view::npos) {
            note_sign(sign.cause, std::string(sign.hint));
            facts_.data_skipped |= sign.cause == Cause::outside_flash;
            facts_.wrong_chip |= sign.cause == Cause::wrong_chip;
            facts_.unexpected_idcode |= sign.text == "UNEXPECTED";
            break;
        }
    if (const auto id = number_after<std::uint32_t>(message, "device id = ")) {
        keep_first(facts_.device_id, id);
        // DBG_ID's low 12 bits are 0x410 on every GD32E23x; OpenOCD's driver takes others too.
        if ((*id & 0xFFF) != fw_image::GD32E23X_DEVICE_ID) {
            note_sign(Cause::wrong_chip);
            facts_.wrong_chip = true;
        }
    }
    if (const auto kib = number_after<std::uint32_t>(message, "flash size = ");
        kib && *kib > 0 && *kib <= MAX_FLASH_KIB)
        facts_.flash_size = std::int64_t{*kib} * 1024;
    if (message.find("read protection: on") != std::string_view::npos)
        facts_.read_protected = true;
    else if (message.find("read protection: off") != std::string_view::npos)
        facts_.read_protected = false;
    // The lock and unlock scripts' words for a protection already as asked.
    if (message == PROTECTION_ALREADY_ON || message == PROTECTION_ALREADY_OFF) {
        facts_.protection_unchanged = true;
        facts_.read_protected = message == PROTECTION_ALREADY_ON;
    }
    if (message.starts_with(UNIQUE_ID_LINE))
        keep_first(facts_.unique_id, hex_words<3>(message.substr(UNIQUE_ID_LINE.size())));
    if (message.starts_with(OPTION_BYTES_LINE))
        if (const auto words = hex_words<4>(message.substr(OPTION_BYTES_LINE.size())))
            facts_.option_bytes = words;
    if (message == "shutdown command invoked")
        facts_.script_completed = true;
    if (line.starts_with("wrote "))
        keep_first(facts_.bytes_written, number_after<std::int64_t>(line, "wrote "));
    if (line.starts_with("verified "))
        keep_first(facts_.bytes_verified, number_after<std::int64_t>(line, "verified "));
    if (line.starts_with("dumped "))
        keep_first(facts_.bytes_dumped, number_after<std::int64_t>(line, "dumped "));
    if (line.starts_with("diff "))
        keep_first(facts_.first_mismatch, number_after<std::uint32_t>(line, " address "));
    keep_first(facts_.image_last_byte, number_after<std::int64_t>(message, IMAGE_PAST_FLASH));
    keep_first(facts_.skipped_address,
               number_after<std::uint32_t>(message, "no flash bank found for address "));
    if (const std::size_t at = line.find("couldn't open ");
        at != std::string_view::npos && facts_.unopened_file.empty())
        facts_.unopened_file = line.substr(at + 14);
}

namespace {

// A flash size as people read it.
std::string size_text(std::int64_t bytes) {
    return bytes % 1024 == 0 ? fmt::format("{} KiB", bytes / 1024) : fmt::format("{} B", bytes);
}

// The cause's hint, with the address or file the lines named.
std::string hint_for(Cause cause, const RunFacts& facts) {
    if (cause == facts.sign && !facts.sign_hint.empty())
        return facts.sign_hint;
    const std::string_view hint = cause_info(cause).hint;
    if (cause == Cause::verify_mismatch && facts.first_mismatch)
        return fmt::format("首个不同的地址 0x{:08X}。{}", *facts.first_mismatch, hint);
    if (cause == Cause::outside_flash && facts.image_last_byte && facts.flash_size) {
        const std::int64_t flash_end = fw_image::FLASH_BASE_DEFAULT + *facts.flash_size;
        return fmt::format(
            "芯片的 Flash 只有 {} (0x{:08X}-0x{:08X}), 固件的数据到 0x{:08X}: 从 0x{:08X} "
            "起的部分放不下。没有写入任何数据, 芯片上的内容保持原样。请检查 BIN 基地址和固件的"
            "链接地址, 或换用 Flash 更大的芯片。",
            size_text(*facts.flash_size), fw_image::FLASH_BASE_DEFAULT, flash_end - 1,
            *facts.image_last_byte, flash_end);
    }
    if (cause == Cause::outside_flash && facts.skipped_address)
        return fmt::format("从 0x{:08X} 起的数据没有写入。{}", *facts.skipped_address, hint);
    if (cause == Cause::file_error && !facts.unopened_file.empty())
        return fmt::format("无法打开 {}。{}", facts.unopened_file, hint);
    return std::string(hint);
}

// What a stop meant for the chip, or for the read.
std::string stop_hint(Operation operation, bool completed) {
    if (completed)
        return operation == Operation::read
                   ? "读取在停止前已经完成 (OpenOCD 已执行到最后一步): 读出的内容完整。"
                   : "操作在停止前已经完成 (OpenOCD 已执行到最后一步): 芯片上的结果完整, "
                     "无需重新执行。";
    switch (operation) {
    case Operation::flash:
    case Operation::erase:
        return std::string(cause_info(Cause::stopped).hint);
    case Operation::read:
        return "操作被停止。读取没有完成, 没有保存文件。";
    case Operation::unlock:
    case Operation::lock:
        return "操作被停止。读保护的设置可能没有完成, 请重新执行。";
    case Operation::option_bytes:
        return "操作被停止。选项字节可能没有写完整, 请重新读取并检查。";
    case Operation::detect:
    case Operation::reset:
    case Operation::compare:
    case Operation::blank_check:
        break;
    }
    return "操作被停止。";
}

} // namespace

Verdict judge(const RunFacts& facts, int status, bool stopped, Operation operation) {
    if (stopped && status != 0) {
        // OpenOCD reached its last command without a failure before the stop took effect.
        const bool completed = facts.script_completed && facts.sign == Cause::none &&
                               !facts.data_skipped && !facts.wrong_chip;
        return {status, Cause::stopped, stop_hint(operation, completed), completed};
    }
    if (status == 0 && !facts.data_skipped && !facts.wrong_chip)
        return {};
    Cause cause = facts.sign;
    if (status == -1) // never started
        cause = Cause::openocd_missing;
    else if (status == 0) // OpenOCD called it a success; the lines say otherwise
        cause = facts.data_skipped ? Cause::outside_flash : Cause::wrong_chip;
    else if (cause == Cause::none)
        cause = Cause::unknown;
    return {status == 0 ? 1 : status, cause, hint_for(cause, facts)};
}

std::optional<std::int64_t> covered_size(Operation operation, const RunFacts& facts,
                                         std::optional<std::int64_t> asked_size) {
    if (asked_size && operation == Operation::erase)
        asked_size = fw_image::whole_pages(*asked_size);
    if (!facts.flash_size)
        return asked_size;
    return asked_size ? std::min(*asked_size, *facts.flash_size) : *facts.flash_size;
}

std::vector<std::string> result_notes(Operation operation, const RunFacts& facts,
                                      const Verdict& verdict,
                                      std::optional<std::int64_t> asked_size) {
    if (!verdict.ok() && !verdict.completed)
        return {};
    std::vector<std::string> notes;
    switch (operation) {
    case Operation::detect:
        if (facts.device_id && facts.flash_size && facts.read_protected)
            notes.push_back(fmt::format("芯片 GD32E23x (0x{:08X}), Flash {}, 读保护: {}",
                                        *facts.device_id, size_text(*facts.flash_size),
                                        *facts.read_protected ? "开" : "关"));
        break;
    case Operation::lock:
    case Operation::unlock:
        if (facts.protection_unchanged)
            notes.push_back(operation == Operation::lock ? "读保护已开启, 未改动"
                                                         : "读保护未开启, 未改动");
        break;
    case Operation::erase:
    case Operation::read:
        if (asked_size && facts.flash_size && *asked_size > *facts.flash_size)
            notes.push_back(fmt::format("芯片的 Flash 只有 {}, 小于给定的 {}: {}了整片 {}",
                                        size_text(*facts.flash_size), size_text(*asked_size),
                                        operation == Operation::read ? "读取" : "擦除",
                                        size_text(*facts.flash_size)));
        else if (const auto covered = covered_size(operation, facts, asked_size);
                 asked_size && covered && *covered > *asked_size)
            notes.push_back(fmt::format("Flash 按整页 ({}) 擦除: 给定的 {} 擦除了 {}",
                                        size_text(fw_image::FLASH_PAGE_SIZE),
                                        size_text(*asked_size), size_text(*covered)));
        break;
    case Operation::flash:
    case Operation::reset:
    case Operation::compare:
    case Operation::blank_check:
    case Operation::option_bytes:
        break;
    }
    return notes;
}

std::string saved_note(std::string_view file) {
    return fmt::format("已保存: {}", file);
}

} // namespace corvane::openocd_runner
