#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::openocd_runner {

struct ProbeProfile {
    std::string_view name;
    std::string_view interface; // empty: the interface stays as the user typed it
};

inline constexpr std::array<ProbeProfile, 6> PROBE_PROFILES{{
    {"DAPLink / CMSIS-DAP", "interface/cmsis-dap.cfg"},
    {"GD-Link (CMSIS-DAP)", "interface/cmsis-dap.cfg"},
    {"ST-Link", "interface/stlink.cfg"},
    {"J-Link", "interface/jlink.cfg"},
    {"CMSIS-DAP (TCP)", "interface/cmsis-dap-tcp.cfg"},
    {"Custom", ""},
}};

// The OpenOCD argument list, executable first. Throws ArgumentError for a speed that is not a
// number of kHz and for a configuration file name OpenOCD would misread.
std::vector<std::string> build_cmd(std::string_view openocd, std::string_view scripts,
                                   std::string_view interface, std::string_view target,
                                   std::string_view speed = "", std::string_view serial = "",
                                   std::string_view extra = "", std::string_view script = "");

// Operation scripts; erase, flash and read throw ArgumentError with the user-facing message.
std::string script_detect();
std::string script_erase(std::string_view flash_size_text);
std::string script_flash(std::string_view firmware, std::string_view base_text = "",
                         bool erase = true, bool verify = true, bool reset = true);
std::string script_read(std::string_view out_path, std::string_view flash_size_text);
std::string script_reset();

std::string ensure_cfg_path(std::string_view value, std::string_view folder);
// One word of an OpenOCD (Tcl) script whatever the text holds: nothing in it can start a
// substitution or end the word.
std::string tcl_word(std::string_view text);
// A file name as one Tcl word; on Windows its backslashes become "/".
std::string tcl_quote(std::string_view path);

// Above any probe's SWD clock: a larger number is a unit mistake (Hz typed for kHz).
inline constexpr std::int64_t MAX_SPEED_KHZ = 100000;
// The adapter speed in kHz as users type it: a whole number (the numeric grammar, without its
// k/m multipliers) with an optional unit k/kHz or m/MHz, from 1 kHz to MAX_SPEED_KHZ; no value
// otherwise.
std::optional<std::int64_t> parse_speed_khz(std::string_view text);

std::string chip_target(std::string_view chip_name);
std::string chip_flash_size(std::string_view chip_name);

// One line for the argument list, quoted by the Microsoft C runtime's rules: the child's
// command line on Windows.
std::string windows_command_line(const std::vector<std::string>& args);
// The same for a POSIX shell: pasted into one, it runs exactly this list and nothing else.
std::string posix_shell_line(const std::vector<std::string>& args);
// The line users see (and paste) for the platform's shell.
std::string display_cmd(const std::vector<std::string>& args);

} // namespace corvane::openocd_runner
