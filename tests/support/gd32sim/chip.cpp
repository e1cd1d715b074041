#include "chip.hpp"

#include <charconv>
#include <cstdio>

namespace corvane::gd32sim {
namespace {

// The boot pins select main flash, so the code region at 0 aliases it.
constexpr std::uint32_t boot_alias_end = FlashArray::base_address;
// Past the main flash the code region holds nothing until the system memory.
constexpr std::uint32_t system_memory_base = 0x1FFF'EC00;

constexpr std::uint32_t sram_size_kib = Chip::sram_bytes / 1024;
constexpr std::uint32_t flash_size_offset = Chip::flash_size_address - Chip::signature_base;
constexpr std::uint32_t sram_size_offset = flash_size_offset + 2;
constexpr std::uint32_t unique_id_offset = Chip::unique_id_address - Chip::signature_base;
constexpr std::size_t unique_id_digits = 24;

bool in_region(std::uint32_t address, std::uint32_t base, std::uint32_t length) {
    return address >= base && address - base < length;
}

std::uint32_t lanes_of(std::uint32_t word, std::uint32_t address, AccessSize size) {
    return (word >> lane_shift(address)) & value_mask(size);
}

} // namespace

std::optional<UniqueId> parse_unique_id(std::string_view hex) {
    if (hex.size() != unique_id_digits) {
        return std::nullopt;
    }
    UniqueId id{};
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char* first = hex.data() + 8 * i;
        const auto [end, error] = std::from_chars(first, first + 8, id[i], 16);
        if (error != std::errc{} || end != first + 8) {
            return std::nullopt;
        }
    }
    return id;
}

std::string format_unique_id(const UniqueId& id) {
    char text[unique_id_digits + 1];
    std::snprintf(text, sizeof text, "%08x%08x%08x", id[0], id[1], id[2]);
    return text;
}

Chip::Chip(const ChipOptions& options, FlashCounters& counters)
    : flash_(options.flash_file, options.flash_bytes),
      option_bytes_(options.read_protected, options.option_file),
      controller_(flash_, option_bytes_, options.stuck_flash_half_words, counters),
      device_id_(options.device_id), trace_bus_(options.trace_bus),
      takes_debug_pins_(options.takes_debug_pins) {
    signature_.write(flash_size_offset, AccessSize::Half, options.flash_bytes / 1024);
    signature_.write(sram_size_offset, AccessSize::Half, sram_size_kib);
    for (std::uint32_t i = 0; i < options.unique_id.size(); ++i) {
        signature_.write(unique_id_offset + 4 * i, AccessSize::Word, options.unique_id[i]);
    }
    system_reset();
}

std::optional<std::uint32_t> Chip::read(std::uint32_t address, AccessSize size) {
    address = align_down(address, size);
    const std::optional<std::uint32_t> value = decode_read(address, size);
    if (trace_bus_) {
        std::fprintf(stderr, "gd32sim: R%u 0x%08x -> %s0x%08x\n", 8 * size_in_bytes(size), address,
                     value ? "" : "FAULT ", value.value_or(0));
    }
    return value;
}

bool Chip::write(std::uint32_t address, AccessSize size, std::uint32_t value) {
    address = align_down(address, size);
    value &= value_mask(size);
    const bool accepted = decode_write(address, size, value);
    if (trace_bus_) {
        std::fprintf(stderr, "gd32sim: W%u 0x%08x <- %s0x%08x\n", 8 * size_in_bytes(size), address,
                     accepted ? "" : "FAULT ", value);
    }
    return accepted;
}

std::optional<std::uint32_t> Chip::decode_read(std::uint32_t address, AccessSize size) {
    if (flash_.contains(address)) {
        return read_flash(address, size);
    }
    if (address < flash_.size_bytes()) {
        return read_flash(FlashArray::base_address + address, size);
    }
    if (unmapped(address)) {
        return std::nullopt;
    }
    if (in_region(address, sram_base, sram_bytes)) {
        return sram_.read(address - sram_base, size);
    }
    if (in_region(address, signature_base, signature_bytes)) {
        return signature_.read(address - signature_base, size);
    }
    if (OptionBytes::contains(address)) {
        return option_bytes_.read(address, size);
    }
    if ((address & ~3u) == device_id_address) {
        return lanes_of(device_id_, address, size);
    }
    if (FlashController::contains(address)) {
        return lanes_of(controller_.read_register(address & ~3u), address, size);
    }
    if (CortexM23::owns(address)) {
        return lanes_of(core_.read_register(address), address, size);
    }
    return other_.read(address, size);
}

bool Chip::decode_write(std::uint32_t address, AccessSize size, std::uint32_t value) {
    const std::uint32_t lanes = lane_mask(address, size);
    const std::uint32_t word_value = value << lane_shift(address);
    if (flash_.contains(address)) {
        controller_.write_flash(address, size, value);
    } else if (unmapped(address)) {
        return false;
    } else if (OptionBytes::contains(address)) {
        controller_.write_option_bytes(address, size, value);
    } else if (in_region(address, sram_base, sram_bytes)) {
        sram_.write(address - sram_base, size, value);
    } else if (address < flash_.size_bytes() ||
               in_region(address, signature_base, signature_bytes) ||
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
    return true;
}

// While the part is read-protected the debugger cannot read its flash: the bus answers with an
// error, as it does for the reserved space past the end of the flash.
std::optional<std::uint32_t> Chip::read_flash(std::uint32_t address, AccessSize size) const {
    if (option_bytes_.read_protected()) {
        return std::nullopt;
    }
    return flash_.read(address, size);
}

bool Chip::unmapped(std::uint32_t address) const {
    const bool past_alias = address >= flash_.size_bytes() && address < boot_alias_end;
    const bool past_flash =
        address >= FlashArray::base_address + flash_.size_bytes() && address < system_memory_base;
    return past_alias || past_flash;
}

void Chip::system_reset() {
    controller_.reset();
    option_bytes_.load();
    // The core fetches its vector table itself; read protection only shuts out the debugger.
    core_.reset(flash_.read(FlashArray::base_address, AccessSize::Word),
                flash_.read(FlashArray::base_address + 4, AccessSize::Word));
}

void Chip::drive_reset(bool asserted) {
    const bool released = reset_held_ && !asserted;
    reset_held_ = asserted;
    if (asserted) {
        pins_taken_ = false;
    }
    if (released) {
        system_reset();
    }
}

void Chip::begin_session() {
    flash_.reload();
    pins_taken_ = takes_debug_pins_ && !reset_held_ && !core_.halted();
}

void Chip::end_session() {
    drive_reset(false);
    flash_.save_if_dirty();
}

} // namespace corvane::gd32sim
