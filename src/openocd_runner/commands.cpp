#include "openocd_runner/commands.hpp"

#include "common/error.hpp"
#include "common/text.hpp"
#include "fw_image/fw_image.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace corvane::openocd_runner {

using fw_image::FLASH_BASE_DEFAULT;

std::string ensure_cfg_path(std::string_view value, std::string_view folder) {
    const std::string v = trim(value);
    if (v.empty() || v.find_first_of("/\\") != std::string::npos || !ends_with_ci(v, ".cfg"))
        return v;
    return std::string(folder) + "/" + v;
}

std::string tcl_word(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"' || c == '$' || c == '[' || c == ']')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string tcl_quote(std::string_view path) {
#ifdef _WIN32
    // OpenOCD on Windows takes "/" as well, and a name there cannot hold a backslash of its own.
    std::string native(path);
    std::replace(native.begin(), native.end(), '\\', '/');
    return tcl_word(native);
#else
    return tcl_word(path);
#endif
}

std::optional<std::int64_t> parse_speed_khz(std::string_view text) {
    std::string s = ascii_lower(trim(text));
    std::int64_t unit = 1;
    for (const auto& [suffix, factor] : {std::pair{"khz", 1}, {"mhz", 1000}, {"k", 1}, {"m", 1000}})
        if (s.ends_with(suffix)) {
            s.resize(s.size() - std::string_view(suffix).size());
            unit = factor;
            break;
        }
    // The unit is said once: "4kk" or "4mk" is a typing error, not 4096 kHz.
    if (s.empty() || s.back() == 'k' || s.back() == 'm')
        return std::nullopt;
    const auto number = fw_image::parse_int(s);
    if (!number || *number <= 0 || *number > MAX_SPEED_KHZ / unit)
        return std::nullopt;
    return *number * unit;
}

namespace {

std::string speed_argument(std::string_view text) {
    const auto khz = parse_speed_khz(text);
    if (!khz)
        throw ArgumentError(
            fmt::format("适配器速度无效: {} (单位 kHz, 1 到 {}, 例如 4000、4000k 或 4M)",
                        trim(text), MAX_SPEED_KHZ));
    return fmt::format("adapter speed {}", *khz);
}

// OpenOCD reads "-f X" as the Tcl command script {X}: a brace would end the word early and
// let the rest run as commands, and a final backslash would escape the closing brace.
std::string config_file_argument(std::string_view value, std::string_view folder) {
    std::string path = ensure_cfg_path(value, folder);
    if (path.find_first_of("{}") != std::string::npos || path.ends_with('\\'))
        throw ArgumentError(
            fmt::format("配置文件路径不能含有 {{ 或 }}, 也不能以 \\ 结尾: {}", path));
    return path;
}

// The drivers that pick their probe by "adapter serial".
bool takes_serial(std::string_view interface) {
    const std::string lower = ascii_lower(interface);
    for (std::string_view driver : {"cmsis-dap", "stlink", "st-link", "jlink", "j-link"})
        if (lower.find(driver) != std::string::npos)
            return true;
    return false;
}

} // namespace

std::vector<std::string> build_cmd(std::string_view openocd, std::string_view scripts,
                                   std::string_view interface, std::string_view target,
                                   std::string_view speed, std::string_view serial,
                                   std::string_view extra, std::string_view script) {
    std::vector<std::string> cmd{trim(openocd)};
    if (const std::string dir = trim(scripts); !dir.empty())
        cmd.insert(cmd.end(), {"-s", dir});
    cmd.insert(cmd.end(), {"-f", config_file_argument(interface, "interface"), "-f",
                           config_file_argument(target, "target")});
    if (!trim(speed).empty())
        cmd.insert(cmd.end(), {"-c", speed_argument(speed)});
    if (const std::string sn = trim(serial); !sn.empty() && takes_serial(interface))
        cmd.insert(cmd.end(), {"-c", "adapter serial " + tcl_word(sn)});
    if (const std::string e = trim(extra); !e.empty())
        cmd.insert(cmd.end(), {"-c", e});
    if (!script.empty())
        cmd.insert(cmd.end(), {"-c", std::string(script)});
    return cmd;
}

std::string script_detect() {
    return "init; reset halt; flash list; exit";
}

namespace {

std::int64_t flash_size_of(std::string_view text) {
    const auto size = fw_image::parse_int(text);
    if (!size || *size <= 0)
        throw ArgumentError(fmt::format("Flash 大小无效: {}", text));
    return *size;
}

} // namespace

std::string script_erase(std::string_view flash_size_text) {
    return fmt::format("init; reset halt; flash erase_address 0x{:08X} 0x{:X}; reset halt; exit",
                       FLASH_BASE_DEFAULT, flash_size_of(flash_size_text));
}

std::string script_flash(std::string_view firmware, std::string_view base_text, bool erase,
                         bool verify, bool reset) {
    std::string address;
    if (ascii_lower(split_ext(firmware).ext) == ".bin") {
        const auto base = fw_image::parse_int(base_text);
        if (!base)
            throw ArgumentError(fmt::format("BIN 基地址无效: {}", base_text));
        address = fmt::format(" 0x{:08X}", *base);
    }
    const std::string q = tcl_quote(firmware);
    std::string script = "init; reset halt; ";
    script += (erase ? "flash write_image erase " : "flash write_image ") + q + address + "; ";
    if (verify)
        script += "verify_image " + q + address + "; ";
    script += reset ? "reset run" : "reset halt";
    return script + "; exit";
}

std::string script_read(std::string_view out_path, std::string_view flash_size_text) {
    return fmt::format("init; reset halt; dump_image {} 0x{:08X} 0x{:X}; exit", tcl_quote(out_path),
                       FLASH_BASE_DEFAULT, flash_size_of(flash_size_text));
}

std::string script_reset() {
    return "init; reset run; exit";
}

namespace {

const fw_image::ChipProfile* find_chip(std::string_view chip_name) {
    for (const auto& chip : fw_image::CHIP_PROFILES)
        if (chip.model == chip_name)
            return &chip;
    return nullptr;
}

} // namespace

std::string chip_target(std::string_view chip_name) {
    const auto* chip = find_chip(chip_name);
    return chip ? std::string(chip->target) : "target/gd32e23x.cfg";
}

std::string chip_flash_size(std::string_view chip_name) {
    const auto* chip = find_chip(chip_name);
    return fmt::format("0x{:X}", chip ? chip->flash : 0x10000);
}

namespace {

// One argument as the Microsoft C runtime splits it back: quotes escaped with the backslashes
// before them doubled, and backslashes before a closing quote doubled.
std::string quote_argument(const std::string& arg) {
    const bool enclose = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
    std::string out = enclose ? "\"" : "";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(backslashes * 2 + 1, '\\');
            out += '"';
        } else {
            out.append(backslashes, '\\');
            out += c;
        }
        backslashes = 0;
    }
    out.append(enclose ? backslashes * 2 : backslashes, '\\');
    return enclose ? out + "\"" : out;
}

} // namespace

std::string windows_command_line(const std::vector<std::string>& args) {
    std::string line;
    for (const std::string& arg : args) {
        if (!line.empty())
            line += ' ';
        line += quote_argument(arg);
    }
    return line;
}

namespace {

bool shell_safe(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}

// Single quotes stop every expansion of a POSIX shell; a single quote itself is closed,
// escaped and reopened.
std::string shell_quote(const std::string& arg) {
    if (!arg.empty() && std::all_of(arg.begin(), arg.end(), shell_safe))
        return arg;
    std::string out = "'";
    for (char c : arg)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

} // namespace

std::string posix_shell_line(const std::vector<std::string>& args) {
    std::string line;
    for (const std::string& arg : args) {
        if (!line.empty())
            line += ' ';
        line += shell_quote(arg);
    }
    return line;
}

std::string display_cmd(const std::vector<std::string>& args) {
#ifdef _WIN32
    return windows_command_line(args);
#else
    return posix_shell_line(args);
#endif
}

} // namespace corvane::openocd_runner
