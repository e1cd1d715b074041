#include "flash_gui/commands.hpp"
#include "flash_gui/printer.hpp"
#include "probes/probes.hpp"

#include <chrono>

namespace corvane::flash_gui {

int run_list_probes(const Options& args) {
    const auto start = std::chrono::steady_clock::now();
    const probes::Listing listing = probes::list_probes();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    printer_for(args).probe_list(listing, took.count());
    return 0;
}

} // namespace corvane::flash_gui
