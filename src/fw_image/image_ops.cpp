#include "common/error.hpp"
#include "common/file_io.hpp"
#include "common/text.hpp"
#include "fw_image/fw_image.hpp"

#include <fmt/format.h>

#include <initializer_list>

namespace corvane::fw_image {

PadResult pad_bin(const std::filesystem::path& src, const std::filesystem::path& dst,
                  std::int64_t align, std::int64_t pad_byte) {
    std::vector<std::uint8_t> data = read_file(src, MAX_IMAGE_SIZE);
    if (align <= 0)
        throw ArgumentError("align must be positive");
    const auto original = static_cast<std::int64_t>(data.size());
    const std::int64_t remainder = original % align;
    const std::int64_t padding = remainder == 0 ? 0 : align - remainder;
    if (padding > MAX_IMAGE_SIZE - original)
        throw ArgumentError(
            fmt::format("padded image would be larger than {} bytes", MAX_IMAGE_SIZE));
    data.resize(static_cast<std::size_t>(original + padding),
                static_cast<std::uint8_t>(pad_byte & 0xFF));
    write_file_atomic(dst, data);
    return {original, original + padding};
}

namespace {

void check_layout_addresses(std::int64_t app_addr, std::int64_t flag_addr,
                            std::int64_t flash_size) {
    // Compared as offsets so that no sum of user-sized numbers can overflow.
    if (app_addr < FLASH_BASE_DEFAULT || app_addr - FLASH_BASE_DEFAULT >= flash_size)
        throw ArgumentError("APP address is outside the flash range");
    if (flag_addr < FLASH_BASE_DEFAULT || flash_size < 4 ||
        flag_addr - FLASH_BASE_DEFAULT > flash_size - 4)
        throw ArgumentError("flag address is outside the flash range");
}

// The image replaces the output; were that an input, a failure half-way would lose it and the
// merge would read what it is overwriting.
void check_output_is_no_input(const std::filesystem::path& output,
                              std::initializer_list<std::filesystem::path> inputs) {
    for (const auto& input : inputs) {
        std::error_code ec;
        if (std::filesystem::equivalent(output, input, ec))
            throw ArgumentError(
                fmt::format("output {} is one of the input files", path_text(output)));
    }
}

} // namespace

MergeResult merge_firmware(const std::filesystem::path& bootloader_path,
                           const std::filesystem::path& app_path,
                           const std::filesystem::path& output_path, std::int64_t app_addr,
                           std::int64_t flag_addr, std::int64_t flash_size,
                           std::int64_t flag_value) {
    check_layout_addresses(app_addr, flag_addr, flash_size);
    if (flash_size > MAX_IMAGE_SIZE)
        throw ArgumentError(fmt::format("flash size is larger than {} bytes", MAX_IMAGE_SIZE));
    check_output_is_no_input(output_path, {bootloader_path, app_path});
    const std::vector<std::uint8_t> bootloader = read_file(bootloader_path, MAX_IMAGE_SIZE);
    const std::vector<std::uint8_t> app = read_file(app_path, MAX_IMAGE_SIZE);
    const std::int64_t app_offset = app_addr - FLASH_BASE_DEFAULT;
    const std::int64_t flag_offset = flag_addr - FLASH_BASE_DEFAULT;
    const auto bl_size = static_cast<std::int64_t>(bootloader.size());
    const auto app_size = static_cast<std::int64_t>(app.size());
    if (bl_size > app_offset)
        throw ArgumentError(fmt::format("bootloader ({} bytes) exceeds APP offset ({} bytes)",
                                        bl_size, app_offset));
    if (app_offset + app_size > flag_offset)
        throw ArgumentError("APP end address exceeds the flag address");

    std::vector<std::uint8_t> image(static_cast<std::size_t>(flash_size), 0xFF);
    std::copy(bootloader.begin(), bootloader.end(), image.begin());
    std::copy(app.begin(), app.end(), image.begin() + app_offset);
    const auto flag = static_cast<std::uint32_t>(flag_value & 0xFFFFFFFF);
    for (int i = 0; i < 4; ++i)
        image[static_cast<std::size_t>(flag_offset + i)] =
            static_cast<std::uint8_t>(flag >> (8 * i));
    write_file_atomic(output_path, image);
    return {bl_size, app_size, flash_size, app_addr, flag_addr};
}

} // namespace corvane::fw_image
