#include "simulator.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace corvane::test {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> simulator_args(const fs::path& dir, Probe probe,
                                        const std::vector<std::string>& options) {
    std::vector<std::string> args{
        "--port",       "0",
        "--flash-file", (dir / "sim-flash.bin").string(),
        "--adapter",    probe == Probe::SwdCmsisDap ? "cmsis-dap-tcp" : "remote_bitbang"};
    args.insert(args.end(), options.begin(), options.end());
    return args;
}

} // namespace

std::string probe_name(Probe probe) {
    return probe == Probe::SwdCmsisDap ? "SwdCmsisDap" : "JtagBitbang";
}

OpenOcd openocd_for(Probe probe) {
    if (probe == Probe::JtagBitbang) {
        if (!fs::exists(REAL_OPENOCD))
            return {};
        return {REAL_OPENOCD, REAL_SCRIPTS};
    }
    const fs::path prefix = CORVANE_UPSTREAM_OPENOCD;
    const fs::path exe = prefix / "bin" / "openocd";
    if (prefix.empty() || !fs::exists(exe))
        throw std::runtime_error(
            "the bundled OpenOCD is not configured (CORVANE_UPSTREAM_OPENOCD='" + prefix.string() +
            "'): scripts/test.sh builds it and sets it, or build it with "
            "'scripts/deps.sh openocd-linux' and configure with "
            "-DCORVANE_UPSTREAM_OPENOCD=<the prefix it prints>");
    return {exe, prefix / "share" / "openocd" / "scripts"};
}

// The simulator's first line names the port it listens on.
Simulator::Simulator(const fs::path& dir, Probe probe, const std::vector<std::string>& options)
    : probe_(probe), process_(GD32SIM_EXE, simulator_args(dir, probe, options), dir) {
    if (!process_.read_until("\n") || !process_.output().starts_with("port "))
        throw std::runtime_error("the simulator said: " + process_.output());
    port_ = std::stoi(process_.output().substr(5));
}

// Stopped, it writes its flash file back, which tests then read.
Simulator::~Simulator() {
    process_.stop();
}

void Simulator::write_interface_cfg(const fs::path& path) const {
    std::ifstream in(probe_ == Probe::SwdCmsisDap ? GD32SIM_CMSIS_DAP_TEMPLATE
                                                  : GD32SIM_INTERFACE_TEMPLATE);
    std::string cfg((std::istreambuf_iterator<char>(in)), {});
    for (std::size_t at = cfg.find("@PORT@"); at != std::string::npos; at = cfg.find("@PORT@"))
        cfg.replace(at, 6, std::to_string(port_));
    write_text(path, cfg);
}

RunResult run_openocd(const OpenOcd& openocd, const fs::path& interface_cfg,
                      const std::vector<std::string>& commands) {
    std::vector<std::string> args{"-s", openocd.scripts.string(), "-f", interface_cfg.string(),
                                  "-f", "target/gd32e23x.cfg"};
    for (const std::string& command : commands)
        args.insert(args.end(), {"-c", command});
    args.insert(args.end(), {"-c", "shutdown"});
    return run_program(openocd.exe, args, interface_cfg.parent_path());
}

} // namespace corvane::test
