#include "fw_image/pad_merge.hpp"
#include "common/error.hpp"
#include "common/file_io.hpp"
#include "common/text.hpp"
#include "fw_image/parse_int.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>

namespace corvane::fw_image {

PadResult pad_bin(const std::filesystem::path& src, const std::filesystem::path& dst,
                  std::int64_t align, std::int64_t pad_byte) {
    std::vector<std::uint8_t> data = read_file(src, MAX_IMAGE_SIZE);
    const auto original = static_cast<std::int64_t>(data.size());
    const std::int64_t padding = pad_bytes(data, align, pad_byte);
    write_file_atomic(dst, data);
    return {original, original + padding, crc32(data)};
}

std::int64_t pad_bytes(std::vector<std::uint8_t>& data, std::int64_t align, std::int64_t pad_byte) {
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
    return padding;
}

std::vector<std::uint8_t> flat_bytes(const Image& image) {
    const std::optional<std::int64_t> end = end_address(image);
    if (!end)
        return {};
    const std::int64_t lowest = image.segments.front().address;
    if (*end - lowest > MAX_IMAGE_SIZE)
        throw ArgumentError(fmt::format("image from 0x{:08X} to 0x{:08X} is larger than {} bytes",
                                        lowest, *end, MAX_IMAGE_SIZE));
    std::vector<std::uint8_t> flat(static_cast<std::size_t>(*end - lowest), 0xFF);
    for (const Segment& s : image.segments)
        std::copy(s.data.begin(), s.data.end(),
                  flat.begin() + static_cast<std::ptrdiff_t>(s.address - lowest));
    return flat;
}

MergePart MergePart::of(const Image& image) {
    if (image.format == ImageFormat::Bin)
        return bin(image.total_size());
    return {image.format, extents_of(image)};
}

namespace {

std::vector<PlacedExtent> place(const MergePart& part, std::int64_t bin_address, std::int64_t from,
                                std::int64_t to) {
    std::vector<PlacedExtent> out;
    for (Extent e : part.extents) {
        if (part.format == ImageFormat::Bin)
            e.address = bin_address;
        out.push_back({e, !lies_within(e, from, to)});
    }
    return out;
}

// A BIN keeps the messages it always had; a HEX or ELF names its segment and the region.
std::string part_problem(std::string_view name, const MergePart& part,
                         const std::vector<PlacedExtent>& placed, std::int64_t from,
                         std::int64_t to) {
    for (const PlacedExtent& p : placed) {
        if (!p.outside_region)
            continue;
        if (part.format != ImageFormat::Bin)
            return fmt::format("{} segment {} is outside its region {}", name, describe(p.extent),
                               describe({from, to - from}));
        if (name == "bootloader")
            return fmt::format("bootloader ({} bytes) exceeds APP offset ({} bytes)", p.extent.size,
                               to - from);
        return "APP end address exceeds the flag address";
    }
    return {};
}

bool ends_in_hex(const std::filesystem::path& path) {
    return ascii_lower(split_ext(path_text(path)).ext) == ".hex";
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

MergeLayout merge_layout(const std::optional<MergePart>& bootloader,
                         const std::optional<MergePart>& app, std::int64_t app_addr,
                         std::int64_t flag_addr, std::int64_t flash_size) {
    constexpr std::int64_t base = FLASH_BASE_DEFAULT;
    MergeLayout out;
    if (bootloader)
        out.bootloader = place(*bootloader, base, base, app_addr);
    if (app)
        out.app = place(*app, app_addr, app_addr, flag_addr);
    // Compared as offsets so that no sum of user-sized numbers can overflow.
    if (app_addr < base || app_addr - base >= flash_size)
        out.problem = "APP address is outside the flash range";
    else if (flag_addr < base || flash_size < 4 || flag_addr - base > flash_size - 4)
        out.problem = "flag address is outside the flash range";
    else if (flash_size > MAX_IMAGE_SIZE)
        out.problem = fmt::format("flash size is larger than {} bytes", MAX_IMAGE_SIZE);
    if (out.problem.empty() && bootloader)
        out.problem = part_problem("bootloader", *bootloader, out.bootloader, base, app_addr);
    if (out.problem.empty() && app)
        out.problem = part_problem("APP", *app, out.app, app_addr, flag_addr);
    return out;
}

MergeResult merge_firmware(const std::filesystem::path& bootloader_path,
                           const std::filesystem::path& app_path,
                           const std::filesystem::path& output_path, std::int64_t app_addr,
                           std::int64_t flag_addr, std::int64_t flash_size,
                           std::int64_t flag_value) {
    const auto fail_on = [](const MergeLayout& layout) {
        if (!layout.problem.empty())
            throw ArgumentError(layout.problem);
    };
    fail_on(merge_layout(std::nullopt, std::nullopt, app_addr, flag_addr, flash_size));
    check_output_is_no_input(output_path, {bootloader_path, app_path});
    const Image bootloader = read_image(bootloader_path, FLASH_BASE_DEFAULT);
    const Image app = read_image(app_path, app_addr);
    fail_on(merge_layout(MergePart::of(bootloader), MergePart::of(app), app_addr, flag_addr,
                         flash_size));

    Image full{ImageFormat::Bin,
               {{FLASH_BASE_DEFAULT,
                 std::vector<std::uint8_t>(static_cast<std::size_t>(flash_size), 0xFF)}}};
    std::vector<std::uint8_t>& image = full.segments.front().data;
    for (const Image* part : {&bootloader, &app})
        for (const Segment& s : part->segments)
            std::copy(s.data.begin(), s.data.end(),
                      image.begin() + (s.address - FLASH_BASE_DEFAULT));
    const std::int64_t flag_offset = flag_addr - FLASH_BASE_DEFAULT;
    const auto flag = static_cast<std::uint32_t>(flag_value & 0xFFFFFFFF);
    for (int i = 0; i < 4; ++i)
        image[static_cast<std::size_t>(flag_offset + i)] =
            static_cast<std::uint8_t>(flag >> (8 * i));
    if (ends_in_hex(output_path))
        write_file_atomic(output_path, write_hex(full));
    else
        write_file_atomic(output_path, image);
    return {
        bootloader.total_size(), app.total_size(), flash_size, app_addr, flag_addr, crc32(image)};
}

} // namespace corvane::fw_image
