#pragma once

#include "bus.hpp"
#include "cortex_m23.hpp"
#include "flash_array.hpp"
#include "flash_controller.hpp"
#include "memory.hpp"
#include "option_bytes.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace corvane::gd32sim {

// The 96-bit unique device id as the three words at its address, lowest address first.
using UniqueId = std::array<std::uint32_t, 3>;

// Written as 24 hex digits: the three words in address order, each as a debugger's memory
// display shows a word ("0011223344556677..." is 0x00112233 at the lowest address).
std::optional<UniqueId> parse_unique_id(std::string_view hex);
std::string format_unique_id(const UniqueId& id);

struct ChipOptions {
    std::filesystem::path flash_file;
    std::uint32_t flash_bytes = 64 * 1024;
    std::uint32_t device_id = 0x1909'0410; // a GD32E23x
    // What the JTAG TAP answers to IDCODE: the SW-DP's id, as the stock target file expects.
    std::uint32_t jtag_idcode = 0x0BF1'1477;
    UniqueId unique_id = {0x3233'4447, 0x3032'4532, 0x4D49'5330};
    bool read_protected = false;
    // Where the option bytes live between runs of the simulator (its power cycles); none: only
    // as long as the process.
    std::filesystem::path option_file;
    std::set<std::uint32_t> stuck_flash_half_words;
    bool trace_bus = false;
    // The firmware turns the debug pins into GPIO soon after it starts: a debugger reaches the
    // chip only while its reset is held, or while the core is halted.
    bool takes_debug_pins = false;
};

// A GD32E230 with 16, 32 or 64 KiB of flash and 8 KiB of SRAM, as seen from the AHB access
// port, whichever debug port the debugger reaches it through.
class Chip final : public Bus {
public:
    static constexpr std::uint32_t sram_base = 0x2000'0000;
    static constexpr std::uint32_t sram_bytes = 8 * 1024;
    static constexpr std::uint32_t device_id_address = 0x4001'5800;
    // The factory data below the option bytes: the unique id at 0x1FFFF7AC, the flash and
    // SRAM sizes at 0x1FFFF7E0.
    static constexpr std::uint32_t signature_base = 0x1FFF'F7AC;
    static constexpr std::uint32_t signature_bytes = 0x1FFF'F800 - signature_base;
    static constexpr std::uint32_t unique_id_address = 0x1FFF'F7AC;
    static constexpr std::uint32_t flash_size_address = 0x1FFF'F7E0;

    Chip(const ChipOptions& options, FlashCounters& counters);

    std::optional<std::uint32_t> read(std::uint32_t address, AccessSize size) override;
    bool write(std::uint32_t address, AccessSize size, std::uint32_t value) override;

    // What SYSRESETREQ or the reset pin does: peripherals back to reset values, option bytes
    // loaded, core restarted from the vector table in flash.
    void system_reset();

    // The reset pin (NRST): held, the chip stays in reset with its pins as the debug port;
    // released, it restarts as system_reset() does.
    void drive_reset(bool asserted);
    // Whether the debug pins are the debug port's, not the firmware's GPIO.
    bool debug_pins_free() const { return !pins_taken_; }

    // Hooks around one debugger connection, so the flash file is the truth between sessions.
    // A connection begins long after the core last started, time enough for its firmware to
    // take the pins; one that ends with the reset held lets go of it.
    void begin_session();
    void end_session();

private:
    std::optional<std::uint32_t> decode_read(std::uint32_t address, AccessSize size);
    bool decode_write(std::uint32_t address, AccessSize size, std::uint32_t value);
    std::optional<std::uint32_t> read_flash(std::uint32_t address, AccessSize size) const;
    bool unmapped(std::uint32_t address) const;

    FlashArray flash_;
    OptionBytes option_bytes_;
    FlashController controller_;
    CortexM23 core_;
    ByteMemory sram_{sram_bytes, 0};
    ByteMemory signature_{signature_bytes, 0xFF};
    SparseWordStore other_;
    std::uint32_t device_id_;
    bool trace_bus_;
    bool takes_debug_pins_;
    bool reset_held_ = false;
    bool pins_taken_ = false;
};

} // namespace corvane::gd32sim
