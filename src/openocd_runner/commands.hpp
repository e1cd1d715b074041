#pragma once

#include "common/command_line.hpp"
#include "fw_image/chip.hpp"
#include "openocd_runner/probe_config.hpp"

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

// The network probe takes its address as commands (in the extra command field), and the port
// must be given with it: the default port does not work in every OpenOCD that has the backend.
inline constexpr std::string_view CMSIS_DAP_TCP_PROBE = "CMSIS-DAP (TCP)";
inline constexpr std::string_view CMSIS_DAP_TCP_EXTRA =
    "cmsis-dap tcp host 192.168.1.4; cmsis-dap tcp port 4441";

// An operation script: OpenOCD commands in the order they run. Each goes to OpenOCD as its own
// "-c": within one "-c" OpenOCD prints only the last command's result, and the results ("wrote
// N bytes", "verified N bytes", "dumped N bytes") are what the user reads. A command that fails
// ends the run there, as it would inside one "-c". Scripts end with "shutdown": "exit" outside
// a session is deprecated in newer OpenOCDs, which warn about it.
using Script = std::vector<std::string>;

// The OpenOCD argument list, executable first. Throws ArgumentError for a speed outside 1 to
// MAX_SPEED_KHZ, for text OpenOCD would cut or split (control characters) and for a
// configuration file name OpenOCD would misread.
std::vector<std::string> build_cmd(const ProbeConfig& probe, const Script& script = {});

// Given before the target file (which sets srst_nogate itself and keeps the rest): the probe
// holds the chip's reset line while it connects, so firmware that turns the debug pins into
// something else has not yet run.
inline constexpr std::string_view CONNECT_UNDER_RESET =
    "reset_config srst_only srst_nogate connect_assert_srst";
// A script as it runs under reset: the reset is released right after "init" by "reset halt",
// which stops the core at its reset vector before the firmware runs; the rest is unchanged.
Script under_reset(Script script);
// Said when a chip that did not answer is reached by a second try under reset.
inline constexpr std::string_view RECONNECTED_UNDER_RESET = "芯片无应答, 已在复位状态下重新连接";
// The hint when the chip does not answer even with its reset line held.
inline constexpr std::string_view RESET_LINE_HINT =
    "在复位状态下连接芯片也没有应答: 烧录器的复位线可能没有接到芯片。请检查烧录器的 RST (nRESET) "
    "引脚是否接到芯片的 NRST 引脚, 以及供电、GND、SWDIO 和 SWCLK 的接线; 板上的复位电容过大或 "
    "NRST 上拉过强时, 可在连接时手动按住复位键, 并降低速度 (如 1000 kHz) 再试。";

// Operation scripts; erase, flash and read throw ArgumentError with the user-facing message.
// An empty flash size for erase and read means the size the chip reports.
Script script_detect();
// A production station's look at whatever is on the cable: device id, flash size, protection and
// the 96-bit unique id, printed in the words the run's reader knows, the chip left running and
// nothing else printed. Fails at init when no chip answers.
Script script_identify();
// For an OpenOCD kept open between boards: fails unless the debug port it connected to still
// answers, powered up. A board pulled, or swapped for another (whose debug port starts powered
// down), fails it at once, where a memory read would first try to connect again (half a second
// over SWD) and, over JTAG, may read the new board through the old connection's state.
extern const std::string CHECK_SAME_BOARD;
Script script_erase(std::string_view flash_size_text);
// image_end (the address after the firmware's last byte, as OpenOCD places it): the run
// refuses, before it writes anything, an image that ends past the flash the chip reports.
Script script_flash(std::string_view firmware, std::string_view base_text = "", bool erase = true,
                    bool verify = true, bool reset = true,
                    std::optional<std::int64_t> image_end = std::nullopt);
// The address OpenOCD writes a *.bin at; ArgumentError for a base that is no address. Other
// files carry their own addresses: none.
std::optional<std::int64_t> bin_base(std::string_view firmware, std::string_view base_text);
Script script_read(std::string_view out_path, std::string_view flash_size_text);
Script script_reset();
// Read protection: unlocking erases the whole flash; either takes effect after a power cycle.
Script script_unlock();
Script script_lock();
// Shown after a successful unlock or lock.
inline constexpr std::string_view POWER_CYCLE_NOTE =
    "读保护状态在芯片断电再上电后才生效: 请给芯片断电, 再重新上电。";

// Pieces the operation scripts share. The chip is asked directly, by memory reads that leave a
// running core running. DBG_ID's low 12 bits are the device id, 0x410 on every GD32E23x;
// FMC_OBSTAT's bit 1 is set while read protection is on (at either level).
// The part of CHECK_GD32E23X that refuses a TAP whose IDCODE the target file does not expect;
// it ends with "; ".
extern const std::string CHECK_IDCODE;
extern const std::string CHECK_GD32E23X;
// A protected chip refuses flash reads, erases and writes with errors that do not say why.
extern const std::string REFUSE_IF_PROTECTED;
// Sets corvane_kib to the chip's flash and corvane_size to the flash an operation covers (asked,
// never past the chip's), and prints the size as OpenOCD's driver does.
std::string measure_flash(std::optional<std::int64_t> asked);
// The size typed for an erase or read; none when empty. ArgumentError for one that is no size.
std::optional<std::int64_t> asked_size(std::string_view flash_size_text);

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
// A stored or typed speed setting: none when empty; ArgumentError with the user-facing message
// when it is no speed.
std::optional<std::int64_t> speed_setting(std::string_view text);

// The chip table is the image module's; the window and the tests ask it here too.
using fw_image::chip_flash_size;
using fw_image::chip_target;

// The command lines of an argument list live beneath the process layer, which needs the
// Windows one; the command builder shows them.
using corvane::display_cmd;
using corvane::posix_shell_line;
using corvane::windows_command_line;

} // namespace corvane::openocd_runner
