#include "flash_array.hpp"

#include <fstream>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace corvane::gd32sim {

FlashArray::FlashArray(std::filesystem::path file, std::uint32_t size_bytes)
    : file_(std::move(file)), size_bytes_(size_bytes), memory_(size_bytes, erased_byte) {
    if (std::filesystem::exists(file_)) {
        if (!load_from_file()) {
            throw std::runtime_error("flash file " + file_.string() + " must hold exactly " +
                                     std::to_string(size_bytes_) + " bytes");
        }
        return;
    }
    save();
}

std::uint32_t FlashArray::read(std::uint32_t address, AccessSize size) const {
    return memory_.read(address - base_address, size);
}

std::uint16_t FlashArray::half_word(std::uint32_t address) const {
    return static_cast<std::uint16_t>(read(address & ~1u, AccessSize::Half));
}

void FlashArray::store_half_word(std::uint32_t address, std::uint16_t value) {
    memory_.write((address & ~1u) - base_address, AccessSize::Half, value);
    dirty_ = true;
}

void FlashArray::erase_page_containing(std::uint32_t address) {
    const std::uint32_t page_offset = (address - base_address) & ~(page_bytes - 1u);
    memory_.fill(page_offset, page_bytes, erased_byte);
    dirty_ = true;
}

void FlashArray::erase_all() {
    memory_.fill(0, size_bytes_, erased_byte);
    dirty_ = true;
}

void FlashArray::reload() {
    save_if_dirty();
    if (!load_from_file()) {
        // Someone removed or truncated the file; our copy is the best state there is.
        std::cerr << "gd32sim: flash file unusable, rewriting it from memory\n";
        save();
    }
}

void FlashArray::save_if_dirty() {
    if (dirty_) {
        save();
    }
}

bool FlashArray::load_from_file() {
    std::error_code error;
    if (std::filesystem::file_size(file_, error) != size_bytes_ || error) {
        return false;
    }
    std::ifstream in(file_, std::ios::binary);
    auto& bytes = memory_.bytes();
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!in) {
        return false;
    }
    dirty_ = false;
    return true;
}

void FlashArray::save() {
    // Write a sibling and rename it over the original so a reader never sees half an image.
    std::filesystem::path partial = file_;
    partial += ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        const auto& bytes = memory_.bytes();
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        out.flush();
        if (!out) {
            throw std::runtime_error("cannot write flash file " + partial.string());
        }
    }
    std::filesystem::rename(partial, file_);
    dirty_ = false;
}

} // namespace corvane::gd32sim
