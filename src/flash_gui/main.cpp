#include "common/error.hpp"
#include "common/platform.hpp"
#include "flash_gui/commands.hpp"
#include "flash_gui/options.hpp"
#include "flash_gui/printer.hpp"
#include "flash_gui/window_entry.hpp"

#include <filesystem>
#include <new>

#ifndef _WIN32
#include <csignal>
#endif

namespace corvane::flash_gui {
namespace {

int dispatch(const Options& args) {
    if (!args.pad.empty())
        return run_pad(args);
    if (!args.merge.empty())
        return run_merge(args);
    if (!args.info.empty())
        return run_info(args);
    if (!args.production.empty())
        return run_production(args);
    if (!args.export_log.empty())
        return run_export_log(args);
    if (!args.ymodem.empty())
        return run_ymodem(args);
    if (args.list_ports)
        return run_list_ports(args);
    if (args.list_probes)
        return run_list_probes(args);
    if (args.version || device_operation(args))
        return run_device_operation(args);
    return open_window(args.seconds, program_dir());
}

// Every failure says first, in Chinese, what failed; the system's or a library's English words
// follow. Corvane's own errors carry that already.
Error foreign_error(const std::exception& e) {
    if (dynamic_cast<const std::filesystem::filesystem_error*>(&e))
        return Error(e.what(), Cause::file_error, "文件读写失败");
    if (dynamic_cast<const std::bad_alloc*>(&e))
        return Error(e.what(), Cause::unknown, "内存不足, 操作未完成");
    return Error(e.what(), Cause::unknown, "操作失败");
}

// An operation that stopped with a message instead of running to its end.
int report_failure(const Options& args, const Error& error) {
    printer_for(args).failure(operation_name(args), error.cause(), error.full_message());
    return error.status();
}

} // namespace

int main_utf8(const std::vector<std::string>& argv) {
    const ParseOutcome parsed = parse_options(argv);
    if (!parsed.options) {
        if (parsed.exit_code == 2 && wants_json(argv))
            printer_for(true).usage_error(parsed.error);
        return parsed.exit_code;
    }
    const Options& args = *parsed.options;
    try {
        return dispatch(args);
    } catch (const Error& e) {
        return report_failure(args, e);
    } catch (const std::exception& e) {
        // File-system errors and anything else an operation rejects: a message and status 1,
        // never a crash.
        return report_failure(args, foreign_error(e));
    }
}

} // namespace corvane::flash_gui

int main(int argc, char** argv) {
#ifndef _WIN32
    // `corvane --flash … | head -1`: a reader that has seen enough must not end the program
    // before OpenOCD has started, nor after it has finished (a failed write to stdout is just
    // that). Ignored for the whole run; OpenOCD gets the default back.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    const std::vector<std::string> args = corvane::utf8_arguments(argc, argv);
    corvane::prepare_console(!args.empty());
    return corvane::flash_gui::main_utf8(args);
}
