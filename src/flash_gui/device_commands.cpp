#include "common/error.hpp"
#include "common/file_io.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "flash_gui/commands.hpp"
#include "flash_gui/printer.hpp"
#include "flash_gui/stop_signals.hpp"
#include "openocd_runner/openocd_runner.hpp"

#include <fmt/format.h>

#include <chrono>
#include <iostream>

namespace corvane::flash_gui {

namespace ocd = openocd_runner;

namespace {

std::string stored(const config::Settings& settings, config::Key key) {
    return config::text_setting(settings, key);
}

} // namespace

// The stored settings a run falls back on. A file that is there but gives nothing is said on
// stderr: otherwise the user sees only the failures its lost values cause.
config::Settings run_settings() {
    config::LoadResult loaded = config::load_settings_reporting();
    if (loaded.unreadable)
        std::cerr << fmt::format("无法读取设置文件, 已忽略: {}\n", *loaded.unreadable);
    else if (loaded.damaged)
        std::cerr << fmt::format("设置文件已损坏 (不是 JSON 对象), 已忽略, 使用默认设置: {}\n",
                                 path_text(config::Location{}.settings_path()));
    return std::move(loaded.record);
}

// The OpenOCD of a run: --openocd, else the stored one when it is there, else the one found
// beside the program or on the search path (said on stdout, before the run).
ocd::Toolchain choose_toolchain(const Options& args, const config::Settings& settings) {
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
        throw Error(fmt::format("找不到 OpenOCD: {}\n可用 --openocd 指定, 或把内置工具链放在 exe "
                                "旁 toolchain/openocd/",
                                exe),
                    Cause::openocd_missing);
    if (!is_dir_utf8(scripts))
        throw Error(fmt::format("找不到 OpenOCD scripts 目录: {}\n可用 --scripts 指定",
                                scripts.empty() ? "(空)" : scripts),
                    Cause::openocd_missing);
    return {exe, scripts};
}

engine::ProbeOverrides probe_overrides(const Options& args) {
    return {args.interface, args.target,
            args.speed && *args.speed != 0 ? std::optional<std::int64_t>(*args.speed)
                                           : std::nullopt,
            args.serial, args.connect_under_reset};
}

namespace {

// The options as the engine takes them. Erase and read without --flash-size take the chip's
// own size; the firmware of a flash must fit --flash-size or its default (never the settings'
// chip: the command line's device sizes come from its options).
engine::OperationRequest device_request(const Options& args, ocd::Operation operation) {
    engine::OperationRequest r;
    r.operation = operation;
    r.firmware = operation == ocd::Operation::compare ? args.compare : args.flash;
    r.base = args.base;
    r.erase = !args.no_erase;
    r.verify = !args.no_verify;
    r.reset = !args.no_reset;
    r.only_changed = args.only_changed;
    r.flash_size = args.flash_size_given ? args.flash_size : "";
    r.fit_size = args.flash_size;
    r.output = args.read;
    r.option_settings = args.set_option;
    return r;
}

// The engine's events as the printer shows them.
class PrinterObserver final : public engine::Observer {
public:
    explicit PrinterObserver(Printer& out) : out_(out) {}
    void firmware(const engine::FirmwareInfo& f) override { out_.firmware(f); }
    void started(const engine::RunStart& s) override { out_.start(s); }
    void line(std::string_view text) override { out_.line(text); }
    void progress(const engine::Progress& p) override { out_.progress(p); }
    void note(std::string_view text) override { out_.note(text); }
    void finished(const engine::OperationResult& r) override { out_.device_result(r); }

private:
    Printer& out_;
};

int print_version(const Options& args) {
    const ocd::Toolchain toolchain = choose_toolchain(args, run_settings());
    const auto started = std::chrono::steady_clock::now();
    const std::optional<std::string> line = ocd::version(toolchain.exe);
    printer_for(args).version(
        line, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    return 0;
}

} // namespace

int run_device_operation(const Options& args) {
    if (args.version)
        return print_version(args);
    Printer& out = printer_for(args);
    PrinterObserver observer(out);
    // What can be refused before OpenOCD is looked for is refused first: the firmware, the
    // script's arguments.
    engine::Prepared prepared =
        engine::prepare(device_request(args, *device_operation(args)), observer);
    const config::Settings settings = run_settings();
    engine::attach_probe(prepared, engine::resolve_probe(choose_toolchain(args, settings),
                                                         probe_overrides(args), settings));
    // A stop signal is passed on, and OpenOCD waited for: it must not go on programming, or
    // hold the probe, after we are gone.
    engine::StopSource stop;
    const StopSignals stop_signals(stop);
    return engine::execute(std::move(prepared), observer, stop.token()).status();
}

} // namespace corvane::flash_gui
