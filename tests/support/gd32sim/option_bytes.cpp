#include "option_bytes.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

namespace corvane::gd32sim {
namespace {

constexpr std::uint32_t offset_protection = 0x0;
constexpr std::uint32_t offset_user = 0x2;
constexpr std::uint32_t offset_data0 = 0x4;
constexpr std::uint32_t offset_data1 = 0x6;
constexpr std::uint32_t offset_write_protection0 = 0x8;

constexpr std::uint32_t status_option_error = 1u << 0;
constexpr std::uint32_t status_read_protected = 1u << 1;
constexpr unsigned status_user_shift = 8;
constexpr unsigned status_data_shift = 16;

// The factory state: unprotected, every user and write protection bit 1.
constexpr std::uint8_t factory_byte = 0xFF;
// What `stm32f1x lock` programs; any value but the unprotected one protects.
constexpr std::uint8_t protection_on = 0x00;

constexpr std::uint16_t with_complement(std::uint8_t byte) {
    return static_cast<std::uint16_t>(byte | ((~byte & 0xFFu) << 8));
}

} // namespace

OptionBytes::OptionBytes(bool read_protected, std::filesystem::path file) : file_(std::move(file)) {
    std::vector<char> kept;
    if (!file_.empty()) {
        std::ifstream in(file_, std::ios::binary);
        kept.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (kept.size() == size_bytes) {
        std::copy(kept.begin(), kept.end(), memory_.bytes().begin());
    } else {
        memory_.write(offset_protection, AccessSize::Half, with_complement(protection_off));
        for (std::uint32_t offset = offset_user; offset < size_bytes; offset += 2) {
            memory_.write(offset, AccessSize::Half, with_complement(factory_byte));
        }
    }
    if (read_protected) {
        memory_.write(offset_protection, AccessSize::Half, with_complement(protection_on));
    }
    save();
    load();
}

void OptionBytes::save() const {
    if (file_.empty()) {
        return;
    }
    // A sibling renamed over the file: a reader never sees half of it.
    std::filesystem::path partial = file_;
    partial += ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(memory_.bytes().data()),
                  static_cast<std::streamsize>(memory_.bytes().size()));
    }
    std::filesystem::rename(partial, file_);
}

std::uint32_t OptionBytes::read(std::uint32_t address, AccessSize size) const {
    return memory_.read(address - base_address, size);
}

void OptionBytes::erase() {
    memory_.fill(0, size_bytes, 0xFF);
    save();
}

bool OptionBytes::program_half_word(std::uint32_t address, std::uint16_t value) {
    const std::uint32_t offset = (address - base_address) & ~1u;
    if (memory_.read(offset, AccessSize::Half) != 0xFFFF) {
        return false;
    }
    memory_.write(offset, AccessSize::Half, with_complement(static_cast<std::uint8_t>(value)));
    save();
    return true;
}

std::uint8_t OptionBytes::checked_byte(std::uint16_t half_word, bool& error) {
    const auto byte = static_cast<std::uint8_t>(half_word);
    if ((half_word >> 8) != (~byte & 0xFFu)) {
        error = true;
        return 0xFF;
    }
    return byte;
}

void OptionBytes::load() {
    bool error = false;
    const auto byte_at = [&](std::uint32_t offset) {
        return checked_byte(static_cast<std::uint16_t>(memory_.read(offset, AccessSize::Half)),
                            error);
    };
    // An erased or corrupt protection byte reads as 0xFF, which protects: a part whose option
    // area was erased and not reprogrammed comes up locked.
    read_protected_ = byte_at(offset_protection) != protection_off;
    status_ = (static_cast<std::uint32_t>(byte_at(offset_user)) << status_user_shift) |
              (static_cast<std::uint32_t>(byte_at(offset_data0)) << status_data_shift) |
              (static_cast<std::uint32_t>(byte_at(offset_data1)) << (status_data_shift + 8));
    write_protection_ = 0;
    for (std::uint32_t i = 0; i < 4; ++i) {
        write_protection_ |= static_cast<std::uint32_t>(byte_at(offset_write_protection0 + 2 * i))
                             << (8 * i);
    }
    if (read_protected_) {
        status_ |= status_read_protected;
    }
    if (error) {
        status_ |= status_option_error;
    }
}

} // namespace corvane::gd32sim
