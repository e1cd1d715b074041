#pragma once

#include "bus.hpp"
#include "memory.hpp"

#include <cstdint>
#include <filesystem>

namespace corvane::gd32sim {

// The option-byte area at 0x1FFFF800: eight half-words, each a byte in its low half and that
// byte's complement in its high half (the hardware writes the complement itself). The part
// reads them into its option status and write protection registers at every reset, so what
// is programmed takes effect only then.
class OptionBytes {
public:
    static constexpr std::uint32_t base_address = 0x1FFF'F800;
    static constexpr std::uint32_t size_bytes = 16;
    // The read protection byte's value for an unprotected part; any other value protects.
    static constexpr std::uint8_t protection_off = 0xA5;

    // With a file, the bytes outlive the process, as they outlive a power cycle on the chip:
    // read from it when it holds 16 bytes, written to it whenever they change.
    explicit OptionBytes(bool read_protected, std::filesystem::path file = {});

    static bool contains(std::uint32_t address) {
        return address >= base_address && address - base_address < size_bytes;
    }

    std::uint32_t read(std::uint32_t address, AccessSize size) const;
    void erase();
    // Stores the low byte of `value` and its complement. False when the half-word is not
    // erased, as the programming of any flash cell.
    bool program_half_word(std::uint32_t address, std::uint16_t value);

    // What a reset does: latch the stored bytes into the registers below.
    void load();
    // The read protection in force since the last reset.
    bool read_protected() const { return read_protected_; }
    // FMC_OBSTAT: option error, protection, the user byte in [15:8], the data bytes in [31:16].
    std::uint32_t status_register() const { return status_; }
    // FMC_WP: the four write protection bytes, one bit for four pages, 0 protects.
    std::uint32_t write_protection_register() const { return write_protection_; }

private:
    // The byte a half-word holds, or 0xFF with `error` set when its complement does not match.
    static std::uint8_t checked_byte(std::uint16_t half_word, bool& error);

    void save() const;

    ByteMemory memory_{size_bytes, 0xFF};
    std::filesystem::path file_;
    bool read_protected_ = false;
    std::uint32_t status_ = 0;
    std::uint32_t write_protection_ = 0;
};

} // namespace corvane::gd32sim
