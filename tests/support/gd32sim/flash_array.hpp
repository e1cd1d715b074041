#pragma once

#include "bus.hpp"
#include "memory.hpp"

#include <cstdint>
#include <filesystem>

namespace corvane::gd32sim {

// The main flash (16, 32 or 64 KiB), mirrored to a file so its contents outlive a debugger
// session and the simulator process.
class FlashArray {
public:
    static constexpr std::uint32_t base_address = 0x0800'0000;
    static constexpr std::uint32_t page_bytes = 1024;
    static constexpr std::uint8_t erased_byte = 0xFF;

    // Loads the image, or creates the file as fully erased flash if it does not exist.
    FlashArray(std::filesystem::path file, std::uint32_t size_bytes);

    std::uint32_t size_bytes() const { return size_bytes_; }
    bool contains(std::uint32_t address) const {
        return address >= base_address && address - base_address < size_bytes_;
    }

    std::uint32_t read(std::uint32_t address, AccessSize size) const;
    std::uint16_t half_word(std::uint32_t address) const;
    void store_half_word(std::uint32_t address, std::uint16_t value);
    void erase_page_containing(std::uint32_t address);
    void erase_all();

    // Picks up changes another process made to the file while no debugger was connected.
    void reload();
    // Writes the image back if anything changed since the last load or save.
    void save_if_dirty();

private:
    bool load_from_file();
    void save();

    std::filesystem::path file_;
    std::uint32_t size_bytes_;
    ByteMemory memory_;
    bool dirty_ = false;
};

} // namespace corvane::gd32sim
