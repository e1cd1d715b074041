#include "flash_controller.hpp"

#include <iostream>
#include <utility>

namespace corvane::gd32sim {
namespace {

constexpr std::uint32_t status_sticky_bits = FlashController::status_program_error |
                                             FlashController::status_protection_error |
                                             FlashController::status_end_of_operation;

// START is a trigger and OPTWRE is set only by the option key; the rest of CTL keeps what
// software wrote.
constexpr std::uint32_t control_stored_bits = 0x0000'1437;

// Each write protection bit covers four 1 KiB pages.
constexpr std::uint32_t pages_per_protection_bit = 4;

} // namespace

FlashController::FlashController(FlashArray& flash, OptionBytes& options,
                                 std::set<std::uint32_t> stuck_half_words, FlashCounters& counters)
    : flash_(flash), options_(options), stuck_half_words_(std::move(stuck_half_words)),
      counters_(counters) {}

std::uint32_t FlashController::read_register(std::uint32_t address) const {
    switch (address - base_address) {
    case wait_state_offset:
        return wait_state_;
    case status_offset:
        return status_;
    case control_offset:
        return control_;
    case address_offset:
        return address_;
    case option_status_offset:
        return options_.status_register();
    case write_protection_offset:
        return options_.write_protection_register();
    default:
        return 0;
    }
}

void FlashController::write_register(std::uint32_t address, std::uint32_t value,
                                     std::uint32_t lanes) {
    switch (address - base_address) {
    case wait_state_offset:
        wait_state_ = (wait_state_ & ~lanes) | (value & lanes & 0x7u);
        break;
    case key_offset:
        accept_key(value);
        break;
    case option_key_offset:
        accept_option_key(value);
        break;
    case status_offset:
        status_ &= ~(value & lanes & status_sticky_bits);
        break;
    case control_offset:
        write_control((control_ & ~lanes) | (value & lanes));
        break;
    case address_offset:
        address_ = (address_ & ~lanes) | (value & lanes);
        break;
    default:
        break;
    }
}

void FlashController::accept_key(std::uint32_t key) {
    if (!locked() || keys_refused_) {
        return;
    }
    if (!first_key_seen_ && key == unlock_key1) {
        first_key_seen_ = true;
        return;
    }
    if (first_key_seen_ && key == unlock_key2) {
        first_key_seen_ = false;
        control_ &= ~control_lock;
        return;
    }
    std::cerr << "gd32sim: wrong FMC key sequence, flash stays locked until reset\n";
    first_key_seen_ = false;
    keys_refused_ = true;
}

// The option-byte key opens the option area for erase and programming, and only once the
// controller itself is unlocked.
void FlashController::accept_option_key(std::uint32_t key) {
    if (locked()) {
        return;
    }
    if (!first_option_key_seen_ && key == unlock_key1) {
        first_option_key_seen_ = true;
        return;
    }
    if (first_option_key_seen_ && key == unlock_key2) {
        control_ |= control_option_write_enable;
    }
    first_option_key_seen_ = false;
}

void FlashController::write_control(std::uint32_t value) {
    if (locked()) {
        return;
    }
    if ((value & control_lock) != 0) {
        lock();
        return;
    }
    // Writing 0 to OPTWRE gives up option access; writing 1 cannot grant it.
    control_ = (value & control_stored_bits) | (control_ & value & control_option_write_enable);
    if ((value & control_start) != 0) {
        start_operation();
    }
}

void FlashController::start_operation() {
    if ((control_ & control_mass_erase) != 0) {
        if (options_.read_protected()) {
            status_ |= status_protection_error;
            return;
        }
        flash_.erase_all();
        ++counters_.mass_erases;
    } else if ((control_ & control_page_erase) != 0) {
        if (!flash_.contains(address_)) {
            return;
        }
        if (options_.read_protected() || page_write_protected(address_)) {
            status_ |= status_protection_error;
            return;
        }
        flash_.erase_page_containing(address_);
        ++counters_.page_erases;
    } else if ((control_ & control_option_erase) != 0) {
        if ((control_ & control_option_write_enable) == 0) {
            status_ |= status_protection_error;
            return;
        }
        erase_option_bytes();
    } else {
        return;
    }
    status_ |= status_end_of_operation;
}

void FlashController::erase_option_bytes() {
    // A protected part clears the flash it guards before its protection can be lifted.
    if (options_.read_protected()) {
        flash_.erase_all();
        ++counters_.mass_erases;
    }
    options_.erase();
    ++counters_.option_erases;
}

void FlashController::write_flash(std::uint32_t address, AccessSize size, std::uint32_t value) {
    // Stores into flash outside programming mode have no effect on the array.
    if (locked() || (control_ & control_program) == 0) {
        return;
    }
    if (options_.read_protected() || page_write_protected(address)) {
        status_ |= status_protection_error;
        return;
    }
    switch (size) {
    case AccessSize::Byte:
        status_ |= status_program_error;
        break;
    case AccessSize::Half:
        program_half_word(address, static_cast<std::uint16_t>(value));
        break;
    case AccessSize::Word:
        program_half_word(address, static_cast<std::uint16_t>(value));
        program_half_word(address + 2, static_cast<std::uint16_t>(value >> 16));
        break;
    }
}

void FlashController::write_option_bytes(std::uint32_t address, AccessSize size,
                                         std::uint32_t value) {
    const std::uint32_t needed = control_option_program | control_option_write_enable;
    if (locked() || (control_ & needed) != needed) {
        return;
    }
    if (size == AccessSize::Byte) {
        status_ |= status_program_error;
        return;
    }
    bool programmed = options_.program_half_word(address, static_cast<std::uint16_t>(value));
    if (size == AccessSize::Word) {
        programmed =
            options_.program_half_word(address + 2, static_cast<std::uint16_t>(value >> 16)) &&
            programmed;
    }
    status_ |= programmed ? status_end_of_operation : status_program_error;
}

void FlashController::program_half_word(std::uint32_t address, std::uint16_t value) {
    const std::uint16_t old = flash_.half_word(address);
    // Programming can only pull bits to 0; the hardware refuses anything but all-zero on a
    // half-word that is not erased.
    if (old != 0xFFFF && value != 0) {
        status_ |= status_program_error;
        return;
    }
    if (!stuck_half_words_.contains(address & ~1u)) {
        flash_.store_half_word(address, static_cast<std::uint16_t>(old & value));
    }
    // A worn cell still went through the programming cycle.
    ++counters_.half_words;
    status_ |= status_end_of_operation;
}

bool FlashController::page_write_protected(std::uint32_t address) const {
    const std::uint32_t bit =
        (address - FlashArray::base_address) / FlashArray::page_bytes / pages_per_protection_bit;
    return bit < 32 && (options_.write_protection_register() & (1u << bit)) == 0;
}

void FlashController::lock() {
    control_ = control_lock;
    first_key_seen_ = false;
    first_option_key_seen_ = false;
    // Locking ends every erase or program sequence, which makes it the moment to persist.
    flash_.save_if_dirty();
}

void FlashController::reset() {
    lock();
    status_ = 0;
    address_ = 0;
    wait_state_ = 0;
    keys_refused_ = false;
}

} // namespace corvane::gd32sim
