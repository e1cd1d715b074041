#include "common/error.hpp"
#include "common/file_io.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "flash_gui/commands.hpp"
#include "flash_gui/printer.hpp"
#include "flash_gui/stop_signals.hpp"
#include "fw_image/fw_image.hpp"
#include "openocd_runner/openocd_runner.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>

namespace corvane::flash_gui {

namespace fs = std::filesystem;
namespace ocd = openocd_runner;

namespace {

std::string stored(const config::Settings& settings, config::Key key) {
    return config::text_setting(settings, key);
}

// The stored settings a run falls back on. A file that is there but gives nothing is said once
// on stderr: otherwise the user sees only the failures its lost values cause.
config::Settings run_settings() {
    config::LoadResult loaded = config::load_settings_reporting();
    static bool told = false;
    if ((loaded.damaged || loaded.unreadable) && !told) {
        told = true;
        const std::string file = path_text(config::Location{}.settings_path());
        if (loaded.unreadable)
            std::cerr << fmt::format("无法读取设置文件, 已忽略: {}\n", *loaded.unreadable);
        else
            std::cerr << fmt::format("设置文件已损坏 (不是 JSON 对象), 已忽略, 使用默认设置: {}\n",
                                     file);
    }
    return std::move(loaded.record);
}

const std::string& given_or(const std::string& option, const std::string& fallback) {
    return option.empty() ? fallback : option;
}

} // namespace

ocd::Toolchain _toolchain(const Options& args) {
    const config::Settings settings = run_settings();
    const std::string stored_exe = stored(settings, config::key::openocd);
    std::string exe = !args.openocd.empty()      ? args.openocd
                      : is_file_utf8(stored_exe) ? stored_exe
                                                 : "";
    std::string scripts = !args.scripts.empty() ? args.scripts
                          : exe == stored_exe   ? stored(settings, config::key::scripts)
                                                : "";
    if (exe.empty()) {
        const ocd::ToolchainLocation found = ocd::locate_toolchain();
        exe = found.exe;
        if (scripts.empty())
            scripts = found.scripts;
        printer_for(args).toolchain(exe, found.source);
    }
    if (!is_file_utf8(exe))
        throw StopError(
            fmt::format("找不到 OpenOCD: {}\n可用 --openocd 指定, 或把内置工具链放在 exe "
                        "旁 toolchain/openocd/",
                        exe),
            ocd::Cause::openocd_missing);
    if (!is_dir_utf8(scripts))
        throw StopError(fmt::format("找不到 OpenOCD scripts 目录: {}\n可用 --scripts 指定",
                                    scripts.empty() ? "(空)" : scripts),
                        ocd::Cause::openocd_missing);
    return {exe, scripts};
}

std::vector<std::string> _ocd_cmd(const Options& args, const ocd::Script& script) {
    const config::Settings settings = run_settings();
    const ocd::Toolchain toolchain = _toolchain(args);
    const std::string speed = args.speed && *args.speed != 0 ? std::to_string(*args.speed)
                                                             : stored(settings, config::key::speed);
    return ocd::build_cmd(toolchain.exe, toolchain.scripts,
                          given_or(args.interface, stored(settings, config::key::interface_cfg)),
                          given_or(args.target, stored(settings, config::key::target)), speed,
                          given_or(args.serial, stored(settings, config::key::serial)),
                          stored(settings, config::key::extra), script);
}

namespace {

struct JobEnd {
    int status = 0;
    bool stopped = false; // a stop signal reached OpenOCD before it had ended on its own
};

// A stop signal is passed on, and OpenOCD waited for: it must not go on programming, or hold
// the probe, after we are gone. The reader sees the lines on the job's worker.
JobEnd run_job(const std::vector<std::string>& cmd, ocd::RunReader& reader, Printer& out,
               const StopSignals& stop_signals) {
    ocd::OcdProcess job(cmd,
                        [&](std::string line) {
                            reader.see(line);
                            out.line(line);
                        },
                        {});
    job.start();
    bool stop_sent = false;
    while (!job.wait_for(std::chrono::milliseconds(50)))
        if (stop_signals.received() != 0 && !stop_sent) {
            job.terminate();
            stop_sent = true;
        }
    return {job.status(), job.stopped()};
}

// The flash size given for an erase or read (already checked by its script).
std::optional<std::int64_t> asked_flash_size(const Options& args) {
    if (!args.flash_size_given)
        return std::nullopt;
    return fw_image::parse_int(args.flash_size);
}

// complete runs when the operation succeeded, or completed before a stop took effect: a read
// puts its dump in place there.
DeviceResult run_device(const Options& args, const std::string& title, ocd::Operation operation,
                        const ocd::Script& script, const std::function<void()>& complete = {}) {
    const std::vector<std::string> cmd = _ocd_cmd(args, script);
    Printer& out = printer_for(args);
    DeviceResult result;
    result.operation = operation_name(args);
    result.title = title;
    result.file = !args.flash.empty() ? args.flash : args.read;
    out.start(result.operation, title, cmd);
    const auto started = std::chrono::steady_clock::now();
    ocd::RunReader reader;
    const StopSignals stop_signals;
    const JobEnd end = run_job(cmd, reader, out, stop_signals);
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    result.facts = reader.facts();
    // Judged by whether the stop took effect: a signal that came after OpenOCD had ended on its
    // own stopped nothing, and the run's own result stands.
    result.verdict = ocd::judge(result.facts, end.status, end.stopped, operation);
    // Stopped by a signal, Corvane exits as a shell would tell it, 128 + its number, and its
    // result says the same status.
    if (const int stop = stop_signals.received(); end.stopped && stop != 0)
        result.verdict.status = ocd::SIGNAL_STATUS_BASE + stop;
    bool completed = result.verdict.ok() || result.verdict.completed;
    if (completed && complete) {
        try {
            complete();
        } catch (const std::exception& e) {
            completed = false;
            result.verdict = {1, ocd::Cause::file_error,
                              fmt::format("无法保存结果: {}\n{}", e.what(),
                                          ocd::cause_info(ocd::Cause::file_error).hint)};
        }
    }
    result.asked_size = asked_flash_size(args);
    result.notes = ocd::result_notes(operation, result.facts, result.verdict, result.asked_size);
    if (completed && operation == ocd::Operation::read)
        result.notes.push_back(ocd::saved_note(args.read));
    out.device_result(result);
    return result;
}

int run_openocd(const Options& args, const std::string& title, ocd::Operation operation,
                const ocd::Script& script, const std::function<void()>& complete = {}) {
    return run_device(args, title, operation, script, complete).verdict.status;
}

// The size for erase and read: the one given, else the chip's own (the default 0x10000 held to
// the chip, which has at most that).
std::string device_size(const Options& args) {
    return args.flash_size_given ? args.flash_size : "";
}

// The flash size the firmware must fit before OpenOCD starts: --flash-size or its default,
// never the settings' chip (the command line's device sizes come from its options). Inside the
// run the chip's own size decides.
std::int64_t flash_size_for_check(const Options& args) {
    const auto size = fw_image::parse_int(args.flash_size);
    if (!size || *size <= 0)
        throw StopError(fmt::format("Flash 大小无效: {}", args.flash_size));
    return *size;
}

// Reads the firmware as OpenOCD will place it (by its content; a .bin at --base, anything else
// at its own addresses), refuses data outside the flash before OpenOCD starts and prints the
// fingerprint. A missing file is left to OpenOCD, which reports it in its own words. Returns
// the image's end, which the run holds to the chip's own flash.
std::optional<std::int64_t> check_firmware(const Options& args) {
    // A base that is no address is refused whether or not the file is there.
    const std::int64_t base = ocd::bin_base(args.flash, args.base).value_or(0);
    if (!is_file_utf8(args.flash))
        return std::nullopt;
    fw_image::Image image;
    try {
        image = fw_image::read_firmware(u8path(args.flash), base);
    } catch (const ArgumentError& e) {
        throw StopError(fmt::format("无法读取固件, 未启动 OpenOCD: {}", e.what()));
    } catch (const FileError& e) {
        throw StopError(fmt::format("无法读取固件, 未启动 OpenOCD: {}", e.what()),
                        ocd::Cause::file_error);
    }
    const std::int64_t flash_size = flash_size_for_check(args);
    try {
        fw_image::check_fits_flash(image, flash_size);
    } catch (const ArgumentError& e) {
        throw StopError(e.what(), ocd::Cause::outside_flash);
    }
    printer_for(args).firmware({args.flash,
                                std::string(fw_image::format_name(image.format)),
                                {},
                                image.total_size(),
                                fw_image::crc32(image)});
    return fw_image::end_address(image);
}

int print_version(const Options& args) {
    const ocd::Toolchain toolchain = _toolchain(args);
    const auto started = std::chrono::steady_clock::now();
    const std::optional<std::string> line = ocd::version(toolchain.exe);
    printer_for(args).version(
        line, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    return 0;
}

} // namespace

namespace {

// OpenOCD dumps into a temporary beside the output, which takes the output's place only when
// the whole dump succeeded: a failed read never costs the previous file.
int read_flash(const Options& args) {
    const fs::path target = u8path(args.read);
    const fs::path dump = temporary_beside(target);
    int status = 0;
    try {
        // Committed before the result is printed, so a failure to put the dump in place is
        // the run's result, not a second one.
        status = run_openocd(args, "读取 Flash", ocd::Operation::read,
                             ocd::script_read(path_text(dump), device_size(args)),
                             [&] { commit_temporary(dump, target); });
    } catch (...) {
        discard_temporary(dump);
        throw;
    }
    discard_temporary(dump); // what is left of a read that did not complete
    return status;
}

// Read protection changes only when the chip next powers up; the user must know, unless nothing
// was changed.
int change_read_protection(const Options& args, const std::string& title, ocd::Operation operation,
                           const ocd::Script& script) {
    const DeviceResult result = run_device(args, title, operation, script);
    if (result.verdict.ok() && !args.json && !result.facts.protection_unchanged)
        std::cerr << ocd::POWER_CYCLE_NOTE << '\n' << std::flush;
    return result.verdict.status;
}

} // namespace

int run_device_operation(const Options& args) {
    if (args.version)
        return print_version(args);
    if (args.detect)
        return run_openocd(args, "检测设备", ocd::Operation::detect, ocd::script_detect());
    if (args.erase)
        return run_openocd(args, "整片擦除", ocd::Operation::erase,
                           ocd::script_erase(device_size(args)));
    if (!args.flash.empty()) {
        const std::optional<std::int64_t> image_end = check_firmware(args);
        return run_openocd(args, "烧录固件", ocd::Operation::flash,
                           ocd::script_flash(args.flash, args.base, !args.no_erase, !args.no_verify,
                                             !args.no_reset, image_end));
    }
    if (!args.read.empty())
        return read_flash(args);
    if (args.unlock)
        return change_read_protection(args, "解除读保护", ocd::Operation::unlock,
                                      ocd::script_unlock());
    if (args.lock)
        return change_read_protection(args, "设置读保护", ocd::Operation::lock, ocd::script_lock());
    return run_openocd(args, "复位芯片", ocd::Operation::reset, ocd::script_reset());
}

} // namespace corvane::flash_gui
