#include "fw_image/chip.hpp"

#include <fmt/format.h>

namespace corvane::fw_image {

const ChipProfile* find_chip(std::string_view model) {
    for (const ChipProfile& chip : CHIP_PROFILES)
        if (chip.model == model)
            return &chip;
    return nullptr;
}

std::string chip_target(std::string_view model) {
    const ChipProfile* chip = find_chip(model);
    return std::string(chip ? chip->target : TARGET_DEFAULT);
}

std::int64_t chip_flash(std::string_view model) {
    const ChipProfile* chip = find_chip(model);
    return chip ? chip->flash : FLASH_SIZE_DEFAULT;
}

std::string chip_flash_size(std::string_view model) {
    return fmt::format("0x{:X}", chip_flash(model));
}

} // namespace corvane::fw_image
