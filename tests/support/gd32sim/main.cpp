#include "options.hpp"
#include "server.hpp"
#include "simulator.hpp"
#include "stop_signals.hpp"

#include <cstdio>
#include <exception>
#include <iostream>
#include <span>
#include <stdexcept>

namespace {

using namespace corvane::gd32sim;

int run(const Options& options) {
    const StopSignals stop;
    Simulator simulator(options.simulator);
    Server server(options.port, options.control_port);
    // Whoever started us waits for these lines to learn where to connect.
    std::printf("port %u\n", static_cast<unsigned>(server.port()));
    if (const auto control_port = server.control_port()) {
        std::printf("control-port %u\n", static_cast<unsigned>(*control_port));
    }
    std::fflush(stdout);
    server.serve(simulator, stop);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string program = argc > 0 ? argv[0] : "gd32sim";
    Options options;
    try {
        options = parse_options(std::span<const char* const>(argv + 1, argv + argc));
    } catch (const std::invalid_argument& error) {
        std::cerr << program << ": " << error.what() << " (see --help)\n";
        return 2;
    }
    if (options.show_help) {
        std::cout << usage(program);
        return 0;
    }
    try {
        return run(options);
    } catch (const std::exception& error) {
        std::cerr << program << ": " << error.what() << "\n";
        return 1;
    }
}
