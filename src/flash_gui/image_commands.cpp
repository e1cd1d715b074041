#include "common/file_io.hpp"
#include "common/text.hpp"
#include "flash_gui/commands.hpp"
#include "flash_gui/printer.hpp"
#include "fw_image/fw_image.hpp"

#include "common/error.hpp"

#include <fmt/format.h>

#include <chrono>

namespace corvane::flash_gui {

namespace fs = std::filesystem;

std::vector<fs::path> _ensure_parent(const fs::path& path) {
    const fs::path parent = fs::absolute(path).parent_path();
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path p = parent; !p.empty() && !fs::exists(fs::symlink_status(p, ec));
         p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path())
            break;
    }
    try {
        if (!parent.empty())
            fs::create_directories(parent);
    } catch (...) {
        for (const fs::path& dir : missing)
            fs::remove(dir, ec);
        throw;
    }
    return missing;
}

namespace {

// The folders an operation made for its output go again when it fails: a failed run leaves
// nothing behind. Only folders still empty are removed.
class OutputFolders {
public:
    explicit OutputFolders(const std::string& output) : created_(made_for(output)) {}
    ~OutputFolders() {
        for (const fs::path& dir : created_) {
            std::error_code ignored;
            fs::remove(dir, ignored);
        }
    }
    OutputFolders(const OutputFolders&) = delete;
    OutputFolders& operator=(const OutputFolders&) = delete;
    void keep() { created_.clear(); }

private:
    static std::vector<fs::path> made_for(const std::string& output) {
        try {
            return _ensure_parent(u8path(output));
        } catch (const fs::filesystem_error& e) {
            throw Error(fmt::format("无法创建输出目录: {}", e.what()), Cause::file_error);
        }
    }

    std::vector<fs::path> created_;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// An input that is not there ends the run as a file error.
void require_file(const std::string& path, std::string_view missing = "找不到文件") {
    if (!is_file_utf8(path))
        throw Error(fmt::format("{}: {}", missing, path), Cause::file_error);
}

} // namespace

int run_pad(const Options& args) {
    const auto started = std::chrono::steady_clock::now();
    require_file(args.pad, "找不到输入文件");
    const auto align = fw_image::parse_int(args.align);
    if (!align || *align <= 0)
        throw Error(fmt::format("对齐字节无效: {}", args.align));
    const std::int64_t pad_byte = fw_image::parse_int(args.pad_byte).value_or(255);
    const std::string out = !args.output.empty()
                                ? args.output
                                : split_ext(args.pad).root + "_pad" + split_ext(args.pad).ext;
    OutputFolders folders(out);
    fw_image::PadResult r{};
    try {
        r = fw_image::pad_bin(u8path(args.pad), u8path(out), *align, pad_byte);
    } catch (const Error& e) {
        throw Error(e.what(), e.cause(), "补齐失败");
    }
    folders.keep();
    printer_for(args).pad_result({args.pad, out, *align, r, seconds_since(started)});
    return 0;
}

int run_merge(const Options& args) {
    const auto started = std::chrono::steady_clock::now();
    const std::string& bootloader = args.merge.at(0);
    const std::string& app = args.merge.at(1);
    for (const std::string& path : {bootloader, app})
        require_file(path);
    const auto flash_size = fw_image::parse_int(args.flash_size);
    const auto app_addr = fw_image::parse_int(args.app_addr);
    const auto flag_addr = fw_image::parse_int(args.flag_addr);
    if (!app_addr || !flag_addr || !flash_size)
        throw Error("地址或 Flash 大小无效。");
    const std::int64_t flag_value =
        fw_image::parse_int(args.flag_value).value_or(fw_image::FLAG_VALUE_DEFAULT);
    const std::string out = !args.output.empty() ? args.output : split_ext(app).root + "_BL.bin";
    OutputFolders folders(out);
    fw_image::MergeResult r;
    try {
        r = fw_image::merge_firmware(u8path(bootloader), u8path(app), u8path(out), *app_addr,
                                     *flag_addr, *flash_size, flag_value);
    } catch (const Error& e) {
        throw Error(e.what(), e.cause(), "拼接失败");
    }
    folders.keep();
    printer_for(args).merge_result({bootloader, app, out, r, seconds_since(started)});
    return 0;
}

int run_info(const Options& args) {
    require_file(args.info);
    const auto base = fw_image::parse_int(args.base);
    if (!base)
        throw Error(fmt::format("BIN 基地址无效: {}", args.base));
    fw_image::Image image;
    try {
        image = fw_image::read_image(u8path(args.info), *base);
    } catch (const Error& e) {
        throw Error(e.what(), e.cause(), "无法读取固件");
    }
    ImageInfo info{args.info,
                   std::string(fw_image::format_name(image.format)),
                   {},
                   image.total_size(),
                   fw_image::crc32(image)};
    for (const fw_image::Segment& s : image.segments)
        info.segments.push_back(
            {{s.address, static_cast<std::int64_t>(s.data.size())}, fw_image::crc32(s.data)});
    printer_for(args).image_info(info);
    return 0;
}

} // namespace corvane::flash_gui
