#include "common/file_io.hpp"
#include "common/text.hpp"
#include "flash_gui/commands.hpp"
#include "fw_image/fw_image.hpp"

#include "common/error.hpp"

#include <fmt/format.h>

#include <iostream>

namespace corvane::flash_gui {

namespace fs = std::filesystem;

void _ensure_parent(const fs::path& path) {
    const fs::path parent = fs::absolute(path).parent_path();
    if (!parent.empty())
        fs::create_directories(parent);
}

int run_pad(const Options& args) {
    if (!is_file_utf8(args.pad))
        throw StopError(fmt::format("找不到输入文件: {}", args.pad));
    const auto align = fw_image::parse_int(args.align);
    if (!align || *align <= 0)
        throw StopError(fmt::format("对齐字节无效: {}", args.align));
    const std::int64_t pad_byte = fw_image::parse_int(args.pad_byte).value_or(255);
    const std::string out = !args.output.empty()
                                ? args.output
                                : split_ext(args.pad).root + "_pad" + split_ext(args.pad).ext;
    _ensure_parent(u8path(out));
    const fw_image::PadResult r =
        fw_image::pad_bin(u8path(args.pad), u8path(out), *align, pad_byte);
    std::cout << fmt::format("补齐完成: {}\n", out)
              << fmt::format("  原始 {} B → 补齐后 {} B (+{}), 对齐 {} B\n", r.original_size,
                             r.padded_size, r.padded_size - r.original_size, *align);
    return 0;
}

int run_merge(const Options& args) {
    const std::string& bootloader = args.merge.at(0);
    const std::string& app = args.merge.at(1);
    for (const std::string& path : {bootloader, app})
        if (!is_file_utf8(path))
            throw StopError(fmt::format("找不到文件: {}", path));
    const auto flash_size = fw_image::parse_int(args.flash_size);
    const auto app_addr = fw_image::parse_int(args.app_addr);
    const auto flag_addr = fw_image::parse_int(args.flag_addr);
    if (!app_addr || !flag_addr || !flash_size)
        throw StopError("地址或 Flash 大小无效。");
    const std::int64_t flag_value =
        fw_image::parse_int(args.flag_value).value_or(fw_image::FLAG_VALUE_DEFAULT);
    const std::string out = !args.output.empty() ? args.output : split_ext(app).root + "_BL.bin";
    _ensure_parent(u8path(out));
    fw_image::MergeResult r;
    try {
        r = fw_image::merge_firmware(u8path(bootloader), u8path(app), u8path(out), *app_addr,
                                     *flag_addr, *flash_size, flag_value);
    } catch (const ArgumentError& e) {
        throw StopError(fmt::format("拼接失败: {}", e.what()));
    }
    std::cout << fmt::format("拼接完成: {}\n", out)
              << fmt::format("  Bootloader {} B @0x{:08X}\n", r.bootloader_size,
                             fw_image::FLASH_BASE_DEFAULT)
              << fmt::format("  Application {} B @0x{:08X}\n", r.app_size, r.app_addr)
              << fmt::format("  Flag @0x{:08X}  镜像 {} B\n", r.flag_addr, r.output_size);
    return 0;
}

} // namespace corvane::flash_gui
