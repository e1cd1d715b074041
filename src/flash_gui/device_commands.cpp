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

// A stop signal is passed on, and OpenOCD waited for: it must not go on programming, or hold
// the probe, after we are gone. The reader sees the lines on the job's worker.
int run_job(const std::vector<std::string>& cmd, ocd::RunReader& reader, Printer& out,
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
    return job.status();
}

int run_openocd(const Options& args, const std::string& title, const ocd::Script& script,
                const std::function<void()>& complete = {}) {
    const std::vector<std::string> cmd = _ocd_cmd(args, script);
    Printer& out = printer_for(args);
    DeviceResult result{
        operation_name(args), title, {}, {}, 0, !args.flash.empty() ? args.flash : args.read};
    out.start(result.operation, title, cmd);
    const auto started = std::chrono::steady_clock::now();
    ocd::RunReader reader;
    const StopSignals stop_signals;
    const int status = run_job(cmd, reader, out, stop_signals);
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    result.facts = reader.facts();
    const int stop = stop_signals.received();
    result.verdict = ocd::judge(result.facts, status, stop != 0);
    if (result.verdict.ok() && complete) {
        try {
            complete();
        } catch (const std::exception& e) {
            result.verdict = {
                1, ocd::Cause::file_error,
                fmt::format("{}\n{}", e.what(), ocd::cause_info(ocd::Cause::file_error).hint)};
        }
    }
    out.device_result(result);
    // Stopped by a signal, Corvane tells so as a shell would: 128 + its number. A signal that came
    // after OpenOCD had done its work stopped nothing; the run's own result stands.
    return stop != 0 && result.verdict.cause == ocd::Cause::stopped ? ocd::SIGNAL_STATUS_BASE + stop
                                                                    : result.verdict.status;
}

namespace {

// The flash size the firmware must fit: --flash-size when given, else the stored chip's.
std::int64_t flash_size_for_check(const Options& args) {
    const std::string text = args.flash_size && !args.flash_size->empty()
                                 ? *args.flash_size
                                 : ocd::chip_flash_size(stored(run_settings(), config::key::chip));
    const auto size = fw_image::parse_int(text);
    if (!size || *size <= 0)
        throw StopError(fmt::format("Flash 大小无效: {}", text));
    return *size;
}

// Reads the firmware as OpenOCD will place it (a .bin at --base, anything else at its own
// addresses), refuses data outside the flash before OpenOCD starts and prints the fingerprint.
// A missing file is left to OpenOCD, which reports it in its own words.
void check_firmware(const Options& args) {
    if (!is_file_utf8(args.flash))
        return;
    const bool bin = ascii_lower(split_ext(args.flash).ext) == ".bin";
    const std::int64_t base = bin ? fw_image::parse_int(args.base).value_or(0) : 0;
    const fw_image::Image image = fw_image::read_image(u8path(args.flash), base);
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
        status = run_openocd(args, "读取 Flash",
                             ocd::script_read(path_text(dump), args.flash_size.value_or("")),
                             [&] { commit_temporary(dump, target); });
    } catch (...) {
        discard_temporary(dump);
        throw;
    }
    if (status != 0)
        discard_temporary(dump);
    return status;
}

// Read protection changes only when the chip next powers up; the user must know.
int change_read_protection(const Options& args, const std::string& title,
                           const ocd::Script& script) {
    const int status = run_openocd(args, title, script);
    if (status == 0 && !args.json)
        std::cout << ocd::POWER_CYCLE_NOTE << '\n' << std::flush;
    return status;
}

} // namespace

int run_device_operation(const Options& args) {
    if (args.version)
        return print_version(args);
    if (args.detect)
        return run_openocd(args, "检测设备", ocd::script_detect());
    if (args.erase)
        return run_openocd(args, "整片擦除", ocd::script_erase(args.flash_size.value_or("")));
    if (!args.flash.empty()) {
        const ocd::Script script = ocd::script_flash(args.flash, args.base, !args.no_erase,
                                                     !args.no_verify, !args.no_reset);
        check_firmware(args);
        return run_openocd(args, "烧录固件", script);
    }
    if (!args.read.empty())
        return read_flash(args);
    if (args.unlock)
        return change_read_protection(args, "解除读保护", ocd::script_unlock());
    if (args.lock)
        return change_read_protection(args, "设置读保护", ocd::script_lock());
    return run_openocd(args, "复位芯片", ocd::script_reset());
}

} // namespace corvane::flash_gui
