#pragma once

#include "bus.hpp"
#include "flash_array.hpp"
#include "option_bytes.hpp"

#include <cstdint>
#include <set>

namespace corvane::gd32sim {

// What the flash cells went through, so tests can tell an erase that happened from one that
// was skipped. Only operations the controller carried out count, not refused ones.
struct FlashCounters {
    std::uint64_t page_erases = 0;
    std::uint64_t mass_erases = 0;
    std::uint64_t half_words = 0; // half-words programmed into the main flash
    std::uint64_t option_erases = 0;
};

// The GD32E23x flash memory controller (FMC), with the STM32F1-style register layout OpenOCD's
// stm32f1x driver programs. Every operation completes instantly, so BSY never reads as set.
class FlashController {
public:
    static constexpr std::uint32_t base_address = 0x4002'2000;
    static constexpr std::uint32_t window_bytes = 0x400;

    static constexpr std::uint32_t wait_state_offset = 0x00;
    static constexpr std::uint32_t key_offset = 0x04;
    static constexpr std::uint32_t option_key_offset = 0x08;
    static constexpr std::uint32_t status_offset = 0x0C;
    static constexpr std::uint32_t control_offset = 0x10;
    static constexpr std::uint32_t address_offset = 0x14;
    static constexpr std::uint32_t option_status_offset = 0x1C;
    static constexpr std::uint32_t write_protection_offset = 0x20;

    static constexpr std::uint32_t unlock_key1 = 0x4567'0123;
    static constexpr std::uint32_t unlock_key2 = 0xCDEF'89AB;

    static constexpr std::uint32_t status_program_error = 1u << 2;
    static constexpr std::uint32_t status_protection_error = 1u << 4;
    static constexpr std::uint32_t status_end_of_operation = 1u << 5;

    static constexpr std::uint32_t control_program = 1u << 0;
    static constexpr std::uint32_t control_page_erase = 1u << 1;
    static constexpr std::uint32_t control_mass_erase = 1u << 2;
    static constexpr std::uint32_t control_option_program = 1u << 4;
    static constexpr std::uint32_t control_option_erase = 1u << 5;
    static constexpr std::uint32_t control_start = 1u << 6;
    static constexpr std::uint32_t control_lock = 1u << 7;
    static constexpr std::uint32_t control_option_write_enable = 1u << 9;

    // Half-words listed in `stuck_half_words` never change when programmed, the way a worn
    // cell would behave; the controller still reports success.
    FlashController(FlashArray& flash, OptionBytes& options,
                    std::set<std::uint32_t> stuck_half_words, FlashCounters& counters);

    static bool contains(std::uint32_t address) {
        return address >= base_address && address - base_address < window_bytes;
    }

    std::uint32_t read_register(std::uint32_t address) const;
    // `lanes` selects the bytes of the word the transfer carries.
    void write_register(std::uint32_t address, std::uint32_t value, std::uint32_t lanes);

    // A debugger store into the flash or option-byte address range.
    void write_flash(std::uint32_t address, AccessSize size, std::uint32_t value);
    void write_option_bytes(std::uint32_t address, AccessSize size, std::uint32_t value);

    // What a system reset does to the controller: lock it and forget a bad unlock attempt.
    void reset();

    bool locked() const { return (control_ & control_lock) != 0; }

private:
    void accept_key(std::uint32_t key);
    void accept_option_key(std::uint32_t key);
    void write_control(std::uint32_t value);
    void start_operation();
    void erase_page(std::uint32_t address);
    void erase_option_bytes();
    void program_half_word(std::uint32_t address, std::uint16_t value);
    bool page_write_protected(std::uint32_t address) const;
    void lock();

    FlashArray& flash_;
    OptionBytes& options_;
    std::set<std::uint32_t> stuck_half_words_;
    FlashCounters& counters_;
    std::uint32_t wait_state_ = 0;
    std::uint32_t status_ = 0;
    std::uint32_t control_ = control_lock;
    std::uint32_t address_ = 0;
    bool first_key_seen_ = false;
    bool first_option_key_seen_ = false;
    // A wrong key keeps the controller locked until the next reset, as on the real part.
    bool keys_refused_ = false;
};

} // namespace corvane::gd32sim
