#include "openocd_runner/commands.hpp"

#include "common/error.hpp"
#include "common/text.hpp"
#include "fw_image/fw_image.hpp"

#include <fmt/format.h>

namespace corvane::openocd_runner {

using fw_image::FLASH_BASE_DEFAULT;

std::string ensure_cfg_path(std::string_view value, std::string_view folder) {
    const std::string v = trim(value);
    if (v.empty() || v.find_first_of("/\\") != std::string::npos || !ends_with_ci(v, ".cfg"))
        return v;
    return std::string(folder) + "/" + v;
}

std::string tcl_quote(std::string_view path) {
    std::string out = "\"";
    for (char c : path) {
        if (c == '\\') {
            out += '/';
            continue;
        }
        if (c == '"' || c == '$' || c == '[' || c == ']')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

std::vector<std::string> build_cmd(std::string_view openocd, std::string_view scripts,
                                   std::string_view interface, std::string_view target,
                                   std::string_view speed, std::string_view serial,
                                   std::string_view extra, std::string_view script) {
    std::vector<std::string> cmd{trim(openocd)};
    if (const std::string dir = trim(scripts); !dir.empty())
        cmd.insert(cmd.end(), {"-s", dir});
    cmd.insert(cmd.end(), {"-f", ensure_cfg_path(interface, "interface"), "-f",
                           ensure_cfg_path(target, "target")});
    if (const std::string s = trim(speed); !s.empty())
        cmd.insert(cmd.end(), {"-c", "adapter speed " + s});
    // Only CMSIS-DAP probes take a serial number this way; for others it is dropped.
    if (const std::string sn = trim(serial);
        !sn.empty() && ascii_lower(interface).find("cmsis-dap") != std::string::npos)
        cmd.insert(cmd.end(), {"-c", "cmsis_dap_serial " + sn});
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

std::string display_cmd(const std::vector<std::string>& args) {
    std::string line;
    for (const std::string& arg : args) {
        if (!line.empty())
            line += ' ';
        line += quote_argument(arg);
    }
    return line;
}

} // namespace corvane::openocd_runner
