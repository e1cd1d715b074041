#include "common/error.hpp"
#include "common/platform.hpp"
#include "flash_gui/commands.hpp"
#include "flash_gui/options.hpp"
#include "flash_gui/printer.hpp"
#include "flash_gui/window_entry.hpp"

#include <algorithm>
#include <filesystem>
#include <new>

#ifndef _WIN32
#include <csignal>
#endif

namespace corvane::flash_gui {
namespace {

bool has_device_operation(const Options& o) {
    return o.version || o.detect || o.erase || !o.flash.empty() || !o.read.empty() || o.reset ||
           o.unlock || o.lock;
}

int dispatch(const Options& args) {
    if (!args.pad.empty())
        return run_pad(args);
    if (!args.merge.empty())
        return run_merge(args);
    if (!args.info.empty())
        return run_info(args);
    if (has_device_operation(args))
        return run_device_operation(args);
    return open_window(args.seconds, program_dir());
}

bool has_non_ascii(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// Every failure says first, in Chinese, what failed; the system's or a reader's English words
// follow. Our own stops and the builders' refusals are written that way already.
std::string message_of(const std::exception& e) {
    const std::string what = e.what();
    if (dynamic_cast<const StopError*>(&e))
        return what;
    if (dynamic_cast<const ArgumentError*>(&e))
        return has_non_ascii(what) ? what : "参数无效: " + what;
    if (dynamic_cast<const FileError*>(&e) ||
        dynamic_cast<const std::filesystem::filesystem_error*>(&e))
        return "文件读写失败: " + what;
    if (dynamic_cast<const std::bad_alloc*>(&e))
        return "内存不足, 操作未完成: " + what;
    return "操作失败: " + what;
}

openocd_runner::Cause cause_of(const std::exception& e) {
    using openocd_runner::Cause;
    if (const auto* stop = dynamic_cast<const StopError*>(&e))
        return stop->cause();
    if (dynamic_cast<const ArgumentError*>(&e))
        return Cause::invalid_argument;
    if (dynamic_cast<const FileError*>(&e) ||
        dynamic_cast<const std::filesystem::filesystem_error*>(&e))
        return Cause::file_error;
    return Cause::unknown;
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
    } catch (const std::exception& e) {
        // Stops, file-system errors and anything else an operation rejects: a message and
        // status 1, never a crash.
        printer_for(args).failure(operation_name(args), cause_of(e), message_of(e));
        return 1;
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
