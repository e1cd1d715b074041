#include "common/error.hpp"
#include "common/platform.hpp"
#include "flash_gui/commands.hpp"
#include "flash_gui/options.hpp"
#include "flash_gui/window_entry.hpp"

#include <iostream>

namespace corvane::flash_gui {
namespace {

bool has_device_operation(const Options& o) {
    return o.version || o.detect || o.erase || !o.flash.empty() || !o.read.empty() || o.reset;
}

int dispatch(const Options& args) {
    if (!args.pad.empty())
        return run_pad(args);
    if (!args.merge.empty())
        return run_merge(args);
    if (has_device_operation(args))
        return run_device_operation(args);
    return open_window(args.seconds, program_dir());
}

} // namespace

int main_utf8(const std::vector<std::string>& argv) {
    const ParseOutcome parsed = parse_options(argv);
    if (!parsed.options)
        return parsed.exit_code;
    try {
        return dispatch(*parsed.options);
    } catch (const std::exception& e) {
        // Stops, file-system errors and anything else an operation rejects: a message and
        // status 1, never a crash.
        std::cout.flush();
        std::cerr << e.what() << "\n";
        return 1;
    }
}

} // namespace corvane::flash_gui

int main(int argc, char** argv) {
    const std::vector<std::string> args = corvane::utf8_arguments(argc, argv);
    corvane::prepare_console(!args.empty());
    return corvane::flash_gui::main_utf8(args);
}
