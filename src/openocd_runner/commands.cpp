#include "openocd_runner/commands.hpp"

#include "common/error.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"
#include "fw_image/fw_image.hpp"
#include "openocd_runner/classify.hpp"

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
    std::string native = ansi_safe_path(path);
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
    // The unit is said once: "4kk", "4mk" or "4k k" is a typing error, not 4096 kHz.
    s = trim(s);
    if (s.empty() || s.back() == 'k' || s.back() == 'm')
        return std::nullopt;
    const auto number = fw_image::parse_int(s);
    if (!number || *number <= 0 || *number > MAX_SPEED_KHZ / unit)
        return std::nullopt;
    return *number * unit;
}

namespace {

[[noreturn]] void refuse_speed(std::string_view typed) {
    throw ArgumentError(fmt::format(
        "适配器速度无效: {} (单位 kHz, 1 到 {}, 例如 4000、4000k 或 4M)", typed, MAX_SPEED_KHZ));
}

std::string speed_argument(std::int64_t khz) {
    if (khz <= 0 || khz > MAX_SPEED_KHZ)
        refuse_speed(std::to_string(khz));
    return fmt::format("adapter speed {}", khz);
}

// OpenOCD reads "-f X" as the Tcl command script {X}: a brace would end the word early and
// let the rest run as commands, and a final backslash would escape the closing brace.
std::string config_file_argument(std::string_view value, std::string_view folder) {
    std::string path = ansi_safe_path(ensure_cfg_path(value, folder));
    if (path.find_first_of("{}") != std::string::npos || path.ends_with('\\'))
        throw ArgumentError(
            fmt::format("配置文件路径不能含有 {{ 或 }}, 也不能以 \\ 结尾: {}", path));
    return path;
}

// J-Link offers JTAG first and OpenOCD picks it, which a GD32E23x (SWD only) cannot answer. The
// transport must be chosen before the target file is read; afterwards OpenOCD refuses it.
bool is_jlink(std::string_view interface_cfg) {
    const std::string lower = ascii_lower(interface_cfg);
    const std::size_t slash = lower.find_last_of("/\\");
    return lower.substr(slash == std::string::npos ? 0 : slash + 1) == "jlink.cfg";
}

// The drivers that pick their probe by "adapter serial".
bool takes_serial(std::string_view interface) {
    const std::string lower = ascii_lower(interface);
    for (std::string_view driver : {"cmsis-dap", "stlink", "st-link", "jlink", "j-link"})
        if (lower.find(driver) != std::string::npos)
            return true;
    return false;
}

// A control character cannot reach OpenOCD as typed: a NUL ends the argument there (a serial
// "A\0B" would be passed as "A"), a line end splits a Tcl word in two.
void refuse_control_characters(std::string_view what, std::string_view value) {
    for (const char c : value)
        if (const auto u = static_cast<unsigned char>(c); (u < 0x20 && c != '\t') || u == 0x7F)
            throw ArgumentError(
                fmt::format("{}含有控制字符 (0x{:02X}), 不能传给 OpenOCD: 请在设置或"
                            "命令行中改正。",
                            what, u));
}

} // namespace

std::optional<std::int64_t> speed_setting(std::string_view text) {
    if (trim(text).empty())
        return std::nullopt;
    const auto khz = parse_speed_khz(text);
    if (!khz)
        refuse_speed(trim(text));
    return khz;
}

std::vector<std::string> build_cmd(const ProbeConfig& probe, const Script& script) {
    for (const auto& [what, value] : {std::pair{"OpenOCD 路径", &probe.openocd},
                                      {"scripts 目录", &probe.scripts},
                                      {"interface 配置", &probe.interface},
                                      {"target 配置", &probe.target},
                                      {"探针序列号", &probe.serial},
                                      {"额外命令", &probe.extra}})
        refuse_control_characters(what, *value);
    std::vector<std::string> cmd{trim(probe.openocd)};
    if (const std::string dir = trim(probe.scripts); !dir.empty())
        cmd.insert(cmd.end(), {"-s", ansi_safe_path(dir)});
    const std::string interface_cfg = config_file_argument(probe.interface, "interface");
    cmd.insert(cmd.end(), {"-f", interface_cfg});
    if (is_jlink(interface_cfg))
        cmd.insert(cmd.end(), {"-c", "transport select swd"});
    if (probe.connect_under_reset)
        cmd.insert(cmd.end(), {"-c", std::string(CONNECT_UNDER_RESET)});
    cmd.insert(cmd.end(), {"-f", config_file_argument(probe.target, "target")});
    if (probe.speed_khz)
        cmd.insert(cmd.end(), {"-c", speed_argument(*probe.speed_khz)});
    if (const std::string sn = trim(probe.serial); !sn.empty() && takes_serial(probe.interface))
        cmd.insert(cmd.end(), {"-c", "adapter serial " + tcl_word(sn)});
    if (const std::string e = trim(probe.extra); !e.empty())
        cmd.insert(cmd.end(), {"-c", e});
    for (const std::string& command : probe.connect_under_reset ? under_reset(script) : script)
        cmd.insert(cmd.end(), {"-c", command});
    return cmd;
}

Script under_reset(Script script) {
    const auto init = std::find(script.begin(), script.end(), "init");
    if (init != script.end())
        script.insert(init + 1, "reset halt");
    return script;
}

namespace {

const std::string READ_PROTECTED =
    fmt::format("[read_memory 0x{:08X} 32 1] & 2", fw_image::FMC_OBSTAT);

} // namespace

// OpenOCD only warns ("UNEXPECTED") when a JTAG TAP's IDCODE is none the target file expects,
// and goes on to program whatever answers: another chip, or a clone. scan_chain lists each TAP's
// IDCODE with the first expected one on its row and any others on lines of their own; "0x*"
// leaves the version out, and 0 on either side expects nothing. Over SWD there is no such
// command (nor a scan to question).
const std::string CHECK_IDCODE =
    "if {[llength [info commands scan_chain]]} {"
    " proc corvane_id_fits {id x} {"
    "  set mask 0xffffffff;"
    "  if {[string index $x 2] eq {*}} {set mask 0x0fffffff; set x 0x[string range $x 3 end]};"
    "  expr {!($id && $x && ($id & $mask) != ($x & $mask))}};"
    " set corvane_fits 1;"
    " foreach corvane_l [split [capture scan_chain] \\n] {"
    "  if {[regexp {^ *[0-9]+ +[^ ]+ +[Yn] +(0x[0-9a-f]+) +(0x[0-9a-f*]+)} $corvane_l -> "
    "corvane_id corvane_x]} {"
    "   if {!$corvane_fits} break;"
    "   set corvane_fits [corvane_id_fits $corvane_id $corvane_x]"
    "  } elseif {!$corvane_fits && [regexp {^ +(0x[0-9a-f*]+) *$} $corvane_l -> corvane_x]} {"
    "   set corvane_fits [corvane_id_fits $corvane_id $corvane_x]}};"
    " if {!$corvane_fits} "
    "{error [format {not a GD32E23x (unexpected IDCODE %s)} $corvane_id]}}; ";

const std::string CHECK_GD32E23X =
    CHECK_IDCODE + fmt::format("set id [read_memory 0x{:08X} 32 1]; "
                               "if {{($id & 0xFFF) != 0x{:X}}} "
                               "{{error [format {{not a GD32E23x (device id 0x%08X)}} $id]}}",
                               fw_image::DBG_ID, fw_image::GD32E23X_DEVICE_ID);
const std::string REFUSE_IF_PROTECTED =
    fmt::format("if {{{}}} {{error {{read protection is on}}}}", READ_PROTECTED);

namespace {

const std::string SHOW_READ_PROTECTION =
    fmt::format("if {{{}}} {{echo {{read protection: on}}}} else {{echo {{read protection: off}}}}",
                READ_PROTECTED);
// Read protection now (FMC_OBSTAT), and as the option bytes will give it at their next load:
// any protection byte but 0xA5 with its complement 0x5A protects.
const std::string PROTECTED_NOW = "(" + READ_PROTECTED + ")";
const std::string PROTECTED_NEXT =
    fmt::format("(([read_memory 0x{:08X} 32 1] & 0xFFFF) != 0x5AA5)", fw_image::OPTION_BYTES);

std::int64_t flash_size_of(std::string_view text) {
    const auto size = fw_image::parse_int(text);
    if (!size || *size <= 0)
        throw ArgumentError(fmt::format("Flash 大小无效: {}", text));
    return *size;
}

} // namespace

// The chip's flash from its flash size register (KiB in the low half-word at 0x1FFFF7E0), which
// every GD32E23x has; printed as OpenOCD's driver prints it, so that the run's reader learns it.
// corvane_size becomes the flash an erase or read covers: the size asked for (none: the whole
// flash), never past the end of the chip's. Ends with the echo, whose empty result OpenOCD does
// not print.
std::string measure_flash(std::optional<std::int64_t> asked) {
    std::string tcl =
        fmt::format("set corvane_kib [expr {{[read_memory 0x{:08X} 32 1] & 0xFFFF}}]; "
                    "if {{$corvane_kib == 0 || $corvane_kib == 0xFFFF}} "
                    "{{error {{not a GD32E23x (no flash size register)}}}}; "
                    "set corvane_size [expr {{$corvane_kib * 1024}}]; ",
                    fw_image::FLASH_SIZE_REGISTER);
    if (asked)
        tcl += fmt::format("if {{{0} < $corvane_size}} {{set corvane_size {0}}}; ", *asked);
    return tcl + "echo [format {flash size = %d KiB} $corvane_kib]";
}

std::optional<std::int64_t> asked_size(std::string_view flash_size_text) {
    if (flash_size_text.empty())
        return std::nullopt;
    return flash_size_of(flash_size_text);
}

namespace {

// stm32f1x lock and unlock report a failure in their text and still succeed: the run must not.
std::string checked(std::string_view command, std::string_view success_pattern) {
    return fmt::format("set r [{}]; if {{![string match {{{}}} $r]}} {{error $r}}; set r", command,
                       success_pattern);
}

} // namespace

Script script_detect() {
    return {"init", CHECK_GD32E23X, "flash probe 0", SHOW_READ_PROTECTION, "shutdown"};
}

// Each value is read on its own command, so a chip that refuses one read (another part without
// the flash size register) still tells its device id.
Script script_identify() {
    return {"init",
            fmt::format("echo [format {{device id = 0x%08X}} [read_memory 0x{:08X} 32 1]]",
                        fw_image::DBG_ID),
            fmt::format("echo [format {{flash size = %d KiB}} "
                        "[expr {{[read_memory 0x{:08X} 32 1] & 0xFFFF}}]]",
                        fw_image::FLASH_SIZE_REGISTER),
            SHOW_READ_PROTECTION,
            fmt::format("set u [read_memory 0x{:08X} 32 3]; echo [format {{{}%08X %08X %08X}} "
                        "[lindex $u 0] [lindex $u 1] [lindex $u 2]]",
                        fw_image::UNIQUE_ID, UNIQUE_ID_LINE),
            "shutdown"};
}

// CTRL/STAT (DP register 4): CDBGPWRUPACK (bit 29) and CSYSPWRUPACK (bit 31).
const std::string CHECK_SAME_BOARD =
    "if {([[[target current] cget -dap] dpreg 4] & 0xA0000000) != 0xA0000000} "
    "{error {debug port lost}}";

// Every operation that changes or reads the flash asks the chip first, in the same run and
// before its first flash command: another chip is left as it was, even one OpenOCD's driver
// would program.
Script script_erase(std::string_view flash_size_text) {
    // OpenOCD erases whole pages only and refuses a range that ends inside one.
    std::optional<std::int64_t> asked = asked_size(flash_size_text);
    if (asked)
        asked = fw_image::whole_pages(*asked);
    // The whole flash goes at once; less, page by page.
    const std::string erase =
        asked ? fmt::format("if {{$corvane_size == $corvane_kib * 1024}} {{stm32f1x mass_erase 0}} "
                            "else {{flash erase_address 0x{:08X} $corvane_size}}",
                            FLASH_BASE_DEFAULT)
              : "stm32f1x mass_erase 0";
    return {"init", CHECK_GD32E23X, "reset halt", REFUSE_IF_PROTECTED, measure_flash(asked),
            erase,  "reset halt",   "shutdown"};
}

std::optional<std::int64_t> bin_base(std::string_view firmware, std::string_view base_text) {
    if (ascii_lower(split_ext(firmware).ext) != ".bin")
        return std::nullopt;
    const auto base = fw_image::parse_int(base_text);
    if (!base)
        throw ArgumentError(fmt::format("BIN 基地址无效: {}", base_text));
    return *base;
}

Script script_flash(std::string_view firmware, std::string_view base_text, bool erase, bool verify,
                    bool reset, std::optional<std::int64_t> image_end) {
    const auto base = bin_base(firmware, base_text);
    const std::string address = base ? fmt::format(" 0x{:08X}", *base) : "";
    const std::string q = tcl_quote(firmware);
    Script script{"init", CHECK_GD32E23X, "reset halt", REFUSE_IF_PROTECTED};
    // OpenOCD writes what fits and only then fails on the rest: the board would be left
    // half-programmed.
    if (image_end && *image_end > FLASH_BASE_DEFAULT)
        script.insert(
            script.end(),
            {measure_flash(std::nullopt),
             fmt::format("if {{0x{:08X} > 0x{:08X} + $corvane_size}} {{error {{{}0x{:08X}}}}}",
                         *image_end, FLASH_BASE_DEFAULT, IMAGE_PAST_FLASH, *image_end - 1)});
    script.push_back((erase ? "flash write_image erase " : "flash write_image ") + q + address);
    if (verify)
        script.push_back("verify_image " + q + address);
    script.insert(script.end(), {reset ? "reset run" : "reset halt", "shutdown"});
    return script;
}

Script script_read(std::string_view out_path, std::string_view flash_size_text) {
    return {"init",
            CHECK_GD32E23X,
            "reset halt",
            REFUSE_IF_PROTECTED,
            measure_flash(asked_size(flash_size_text)),
            fmt::format("dump_image {} 0x{:08X} $corvane_size", tcl_quote(out_path),
                        FLASH_BASE_DEFAULT),
            "shutdown"};
}

Script script_reset() {
    return {"init", "reset run", "shutdown"};
}

// The protection is read after the reset, which loads the option bytes. A protection already
// as asked is left alone: stm32f1x lock and unlock always erase the option bytes first, and on a
// protected chip that erases the flash.
Script script_unlock() {
    return {"init", CHECK_GD32E23X, "reset halt",
            fmt::format("if {{!{} && !{}}} {{echo {{{}}}}} else {{{}}}", PROTECTED_NOW,
                        PROTECTED_NEXT, PROTECTION_ALREADY_OFF,
                        checked("stm32f1x unlock 0", "stm32x unlocked*")),
            "shutdown"};
}

Script script_lock() {
    return {"init", CHECK_GD32E23X, "reset halt",
            fmt::format("if {{{} && {}}} {{echo {{{}}}}} else {{{}}}", PROTECTED_NOW,
                        PROTECTED_NEXT, PROTECTION_ALREADY_ON,
                        checked("stm32f1x lock 0", "stm32x locked*")),
            "shutdown"};
}

} // namespace corvane::openocd_runner
