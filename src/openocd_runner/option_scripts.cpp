#include "openocd_runner/option_scripts.hpp"

#include "openocd_runner/classify.hpp"

#include <fmt/format.h>

namespace corvane::openocd_runner {

namespace {

// The flash controller (FMC) of the GD32E23x, laid out as the STM32F1's.
constexpr std::uint32_t FMC_KEY = 0x40022004;
constexpr std::uint32_t FMC_OBKEY = 0x40022008;
constexpr std::uint32_t FMC_STAT = 0x4002200C;
constexpr std::uint32_t FMC_CTL = 0x40022010;
constexpr std::uint32_t UNLOCK_KEY0 = 0x45670123;
constexpr std::uint32_t UNLOCK_KEY1 = 0xCDEF89AB;
// CTL: OBPG, OBER, START, LK; OBWEN is set by the option key, and writing it 0 would give it up.
constexpr std::uint32_t CTL_OBPG = 1u << 4;
constexpr std::uint32_t CTL_OBER = 1u << 5;
constexpr std::uint32_t CTL_START = 1u << 6;
constexpr std::uint32_t CTL_LK = 1u << 7;
constexpr std::uint32_t CTL_OBWEN = 1u << 9;
// STAT: BUSY, and the errors PGERR and WPERR.
constexpr std::uint32_t STAT_BUSY = 1u << 0;
constexpr std::uint32_t STAT_ERRORS = (1u << 2) | (1u << 4);
constexpr unsigned OPTION_HALF_WORDS = 6;

const std::string SHOW_OPTION_BYTES = fmt::format(
    "set w [read_memory 0x{:08X} 32 4]; echo [format {{{}%08X %08X %08X %08X}} [lindex $w 0] "
    "[lindex $w 1] [lindex $w 2] [lindex $w 3]]",
    fw_image::OPTION_BYTES, OPTION_BYTES_LINE);

// Waits for the controller (an option erase takes milliseconds), then fails on its errors,
// leaving it locked.
const std::string WAIT_FMC = fmt::format(
    "set n 0; while {{[read_memory 0x{0:08X} 32 1] & 0x{1:X}}} {{if {{[incr n] > 500}} "
    "{{mww 0x{3:08X} 0x{4:X}; error {{option bytes: flash controller busy}}}}; sleep 1}}; "
    "if {{[read_memory 0x{0:08X} 32 1] & 0x{2:X}}} {{mww 0x{0:08X} 0x{2:X}; mww 0x{3:08X} "
    "0x{4:X}; error {{option bytes: flash controller error}}}}",
    FMC_STAT, STAT_BUSY, STAT_ERRORS, FMC_CTL, CTL_LK);

// One byte's new value in Tcl: the given number, or the byte as read (from the list $ob of the
// six half-words).
std::string byte_value(std::optional<std::uint8_t> given, unsigned index) {
    return given ? fmt::format("0x{:02X}", *given)
                 : fmt::format("[expr {{[lindex $ob {}] & 0xFF}}]", index);
}

// The six new bytes as the Tcl list $v.
std::string new_values(const fw_image::OptionChanges& c) {
    const auto wp_byte = [&](unsigned shift) -> std::optional<std::uint8_t> {
        if (!c.wp)
            return std::nullopt;
        return static_cast<std::uint8_t>(*c.wp >> shift);
    };
    return fmt::format("set ob [read_memory 0x{:08X} 16 {}]; set v [list {} "
                       "[expr {{(([lindex $ob 1] & 0xFF) | 0x{:02X}) & 0x{:02X}}}] {} {} {} {}]",
                       fw_image::OPTION_BYTES, OPTION_HALF_WORDS, byte_value(std::nullopt, 0),
                       c.user_set, static_cast<std::uint8_t>(~c.user_clear), byte_value(c.data0, 2),
                       byte_value(c.data1, 3), byte_value(wp_byte(0), 4),
                       byte_value(wp_byte(8), 5));
}

std::string unlock() {
    return fmt::format("mww 0x{0:08X} 0x{2:08X}; mww 0x{0:08X} 0x{3:08X}; mww 0x{1:08X} 0x{2:08X}; "
                       "mww 0x{1:08X} 0x{3:08X}",
                       FMC_KEY, FMC_OBKEY, UNLOCK_KEY0, UNLOCK_KEY1);
}

std::string erase() {
    return fmt::format("mww 0x{0:08X} 0x{1:X}; mww 0x{0:08X} 0x{2:X}; {3}", FMC_CTL,
                       CTL_OBER | CTL_OBWEN, CTL_OBER | CTL_START | CTL_OBWEN, WAIT_FMC);
}

// Each byte in its half-word's low half, its complement in the high half.
std::string program() {
    return fmt::format(
        "mww 0x{0:08X} 0x{1:X}; set a 0x{2:08X}; foreach b $v {{write_memory $a 16 "
        "[expr {{$b | ((~$b & 0xFF) << 8)}}]; {3}; incr a 2}}; mww 0x{0:08X} 0x{4:X}",
        FMC_CTL, CTL_OBPG | CTL_OBWEN, fw_image::OPTION_BYTES, WAIT_FMC, CTL_LK);
}

std::string check_read_back() {
    return fmt::format("set back [read_memory 0x{:08X} 16 {}]; foreach b $v w $back {{if {{$w != "
                       "($b | ((~$b & 0xFF) << 8))}} {{error {{{}}}}}}}",
                       fw_image::OPTION_BYTES, OPTION_HALF_WORDS, OPTION_BYTES_DIFFER);
}

} // namespace

Script script_option_bytes(const fw_image::OptionChanges& changes) {
    if (changes.empty())
        return {"init", CHECK_GD32E23X, measure_flash(std::nullopt), SHOW_OPTION_BYTES, "shutdown"};
    // Erasing the option bytes of a protected chip erases its flash.
    return {"init",
            CHECK_GD32E23X,
            "reset halt",
            REFUSE_IF_PROTECTED,
            measure_flash(std::nullopt),
            SHOW_OPTION_BYTES,
            new_values(changes) + "; " + unlock() + "; " + erase() + "; " + program(),
            SHOW_OPTION_BYTES,
            check_read_back(),
            "reset run",
            "shutdown"};
}

} // namespace corvane::openocd_runner
