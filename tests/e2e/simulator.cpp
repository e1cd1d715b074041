#include "simulator.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace corvane::test {

namespace {

std::vector<std::string> simulator_args(const std::filesystem::path& dir,
                                        const std::vector<std::string>& options) {
    std::vector<std::string> args{"--port", "0", "--flash-file", (dir / "sim-flash.bin").string()};
    args.insert(args.end(), options.begin(), options.end());
    return args;
}

} // namespace

// The simulator's first line names the port it listens on.
Simulator::Simulator(const std::filesystem::path& dir, const std::vector<std::string>& options)
    : process_(GD32SIM_EXE, simulator_args(dir, options), dir) {
    if (!process_.read_until("\n") || !process_.output().starts_with("port "))
        throw std::runtime_error("the simulator said: " + process_.output());
    port_ = std::stoi(process_.output().substr(5));
}

// Stopped, it writes its flash file back, which tests then read.
Simulator::~Simulator() {
    process_.stop();
}

void Simulator::write_interface_cfg(const std::filesystem::path& path) const {
    std::ifstream in(GD32SIM_INTERFACE_TEMPLATE);
    std::string cfg((std::istreambuf_iterator<char>(in)), {});
    for (std::size_t at = cfg.find("@PORT@"); at != std::string::npos; at = cfg.find("@PORT@"))
        cfg.replace(at, 6, std::to_string(port_));
    write_text(path, cfg);
}

} // namespace corvane::test
