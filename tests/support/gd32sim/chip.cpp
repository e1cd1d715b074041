#include "chip.hpp"

#include <cstdio>

namespace corvane::gd32sim {
namespace {

// The boot pins select main flash, so the code region at 0 aliases it.
constexpr std::uint32_t boot_alias_bytes = FlashArray::size_bytes;

constexpr std::uint32_t flash_size_kib = FlashArray::size_bytes / 1024;
constexpr std::uint32_t sram_size_kib = Chip::sram_bytes / 1024;
constexpr std::uint32_t signature_sram_size_offset = 0x02;
constexpr std::uint32_t signature_unique_id_offset = 0x08;
constexpr std::uint32_t unique_id[3] = {0x3233'4447, 0x3032'4532, 0x4D49'5330};

bool in_region(std::uint32_t address, std::uint32_t base, std::uint32_t length) {
    return address >= base && address - base < length;
}

std::uint32_t lanes_of(std::uint32_t word, std::uint32_t address, AccessSize size) {
    return (word >> lane_shift(address)) & value_mask(size);
}

} // namespace

Chip::Chip(const ChipOptions& options)
    : flash_(options.flash_file), controller_(flash_, options.stuck_flash_half_words),
      trace_bus_(options.trace_bus) {
    signature_.write(0, AccessSize::Half, flash_size_kib);
    signature_.write(signature_sram_size_offset, AccessSize::Half, sram_size_kib);
    for (std::uint32_t i = 0; i < 3; ++i) {
        signature_.write(signature_unique_id_offset + 4 * i, AccessSize::Word, unique_id[i]);
    }
    system_reset();
}

std::uint32_t Chip::read(std::uint32_t address, AccessSize size) {
    address = align_down(address, size);
    const std::uint32_t value = decode_read(address, size);
    if (trace_bus_) {
        std::fprintf(stderr, "gd32sim: R%u 0x%08x -> 0x%08x\n", 8 * size_in_bytes(size), address,
                     value);
    }
    return value;
}

void Chip::write(std::uint32_t address, AccessSize size, std::uint32_t value) {
    address = align_down(address, size);
    value &= value_mask(size);
    if (trace_bus_) {
        std::fprintf(stderr, "gd32sim: W%u 0x%08x <- 0x%08x\n", 8 * size_in_bytes(size), address,
                     value);
    }
    decode_write(address, size, value);
}

std::uint32_t Chip::decode_read(std::uint32_t address, AccessSize size) {
    if (FlashArray::contains(address)) {
        return flash_.read(address, size);
    }
    if (address < boot_alias_bytes) {
        return flash_.read(FlashArray::base_address + address, size);
    }
    if (in_region(address, sram_base, sram_bytes)) {
        return sram_.read(address - sram_base, size);
    }
    if (in_region(address, signature_base, signature_bytes)) {
        return read_signature(address, size);
    }
    if ((address & ~3u) == device_id_address) {
        return lanes_of(device_id_gd32e23x, address, size);
    }
    if (FlashController::contains(address)) {
        return lanes_of(controller_.read_register(address & ~3u), address, size);
    }
    if (CortexM23::owns(address)) {
        return lanes_of(core_.read_register(address), address, size);
    }
    return other_.read(address, size);
}

void Chip::decode_write(std::uint32_t address, AccessSize size, std::uint32_t value) {
    const std::uint32_t lanes = lane_mask(address, size);
    const std::uint32_t word_value = value << lane_shift(address);
    if (FlashArray::contains(address)) {
        controller_.write_flash(address, size, value);
    } else if (in_region(address, sram_base, sram_bytes)) {
        sram_.write(address - sram_base, size, value);
    } else if (address < boot_alias_bytes || in_region(address, signature_base, signature_bytes) ||
               (address & ~3u) == device_id_address) {
        // Read-only.
    } else if (FlashController::contains(address)) {
        controller_.write_register(address & ~3u, word_value, lanes);
    } else if (CortexM23::owns(address)) {
        core_.write_register(address, word_value, lanes);
        if (core_.take_reset_request()) {
            system_reset();
        }
    } else {
        other_.write(address, size, value);
    }
}

std::uint32_t Chip::read_signature(std::uint32_t address, AccessSize size) const {
    return signature_.read(address - signature_base, size);
}

void Chip::system_reset() {
    controller_.reset();
    core_.reset(flash_.read(FlashArray::base_address, AccessSize::Word),
                flash_.read(FlashArray::base_address + 4, AccessSize::Word));
}

void Chip::begin_session() {
    flash_.reload();
}

void Chip::end_session() {
    flash_.save_if_dirty();
}

} // namespace corvane::gd32sim
