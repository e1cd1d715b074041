#include "flash_controller.hpp"

#include <iostream>
#include <utility>

namespace corvane::gd32sim {
namespace {

// No option-byte protection and no write-protected pages: what an erased option area reads.
constexpr std::uint32_t option_status_unprotected = 0x03FF'FFFC;
constexpr std::uint32_t write_protection_none = 0xFFFF'FFFF;

constexpr std::uint32_t status_sticky_bits = FlashController::status_program_error |
                                             FlashController::status_protection_error |
                                             FlashController::status_end_of_operation;

// START is a trigger, not state; the rest of CTL keeps what software wrote.
constexpr std::uint32_t control_stored_bits = 0x0000'1637;

} // namespace

FlashController::FlashController(FlashArray& flash, std::set<std::uint32_t> stuck_half_words)
    : flash_(flash), stuck_half_words_(std::move(stuck_half_words)) {}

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
        return option_status_unprotected;
    case write_protection_offset:
        return write_protection_none;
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

void FlashController::write_control(std::uint32_t value) {
    if (locked()) {
        return;
    }
    if ((value & control_lock) != 0) {
        lock();
        return;
    }
    control_ = value & control_stored_bits;
    if ((value & control_start) != 0) {
        start_erase();
    }
}

void FlashController::start_erase() {
    if ((control_ & control_mass_erase) != 0) {
        flash_.erase_all();
    } else if ((control_ & control_page_erase) != 0 && FlashArray::contains(address_)) {
        flash_.erase_page_containing(address_);
    } else {
        return;
    }
    status_ |= status_end_of_operation;
}

void FlashController::write_flash(std::uint32_t address, AccessSize size, std::uint32_t value) {
    // Stores into flash outside programming mode have no effect on the array.
    if (locked() || (control_ & control_program) == 0) {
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
    status_ |= status_end_of_operation;
}

void FlashController::lock() {
    control_ = control_lock;
    first_key_seen_ = false;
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
