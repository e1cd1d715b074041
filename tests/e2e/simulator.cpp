#include "simulator.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace corvane::test {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> simulator_args(const fs::path& dir, Probe probe,
                                        const std::vector<std::string>& options) {
    std::vector<std::string> args{
        "--port",         "0",
        "--control-port", "0",
        "--flash-file",   (dir / "sim-flash.bin").string(),
        "--adapter",      probe == Probe::SwdCmsisDap ? "cmsis-dap-tcp" : "remote_bitbang"};
    args.insert(args.end(), options.begin(), options.end());
    return args;
}

// The number after `key` on its own line of the simulator's greeting.
int port_after(const std::string& greeting, std::string_view key) {
    const auto at = greeting.find(key);
    if (at == std::string::npos || (at > 0 && greeting[at - 1] != '\n'))
        throw std::runtime_error("the simulator said: " + greeting);
    return std::stoi(greeting.substr(at + key.size()));
}

// A file descriptor closed with its scope.
struct Socket {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ~Socket() {
        if (fd >= 0)
            close(fd);
    }
};

std::string ask(int port, const std::string& line) {
    Socket s;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (s.fd < 0 || connect(s.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot reach the simulator's control port");
    const std::string request = line + "\n";
    if (send(s.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
        throw std::runtime_error("cannot send to the simulator's control port");
    std::string reply;
    char c = 0;
    while (recv(s.fd, &c, 1, 0) == 1 && c != '\n')
        reply.push_back(c);
    return reply;
}

} // namespace

std::ostream& operator<<(std::ostream& out, const FlashCounters& counters) {
    return out << "page_erases=" << counters.page_erases << " mass_erases=" << counters.mass_erases
               << " half_words=" << counters.half_words
               << " option_erases=" << counters.option_erases;
}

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

// The simulator's first two lines name the ports it listens on.
Simulator::Simulator(const fs::path& dir, Probe probe, const std::vector<std::string>& options)
    : probe_(probe), process_(GD32SIM_EXE, simulator_args(dir, probe, options), dir) {
    while (std::count(process_.output().begin(), process_.output().end(), '\n') < 2)
        if (!process_.read_some())
            break;
    port_ = port_after(process_.output(), "port ");
    control_port_ = port_after(process_.output(), "control-port ");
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

std::string Simulator::control(const std::string& command) const {
    const std::string reply = ask(control_port_, command);
    if (reply.empty() || reply.starts_with("error"))
        throw std::runtime_error("the simulator refused '" + command + "': " + reply);
    return reply;
}

FlashCounters Simulator::counters() const {
    std::istringstream reply(control("counters"));
    FlashCounters counters;
    for (std::string field; reply >> field;) {
        const auto equals = field.find('=');
        const std::string name = field.substr(0, equals);
        const std::uint64_t value = std::stoull(field.substr(equals + 1));
        if (name == "page_erases")
            counters.page_erases = value;
        else if (name == "mass_erases")
            counters.mass_erases = value;
        else if (name == "half_words")
            counters.half_words = value;
        else if (name == "option_erases")
            counters.option_erases = value;
        else
            throw std::runtime_error("unknown counter in: " + reply.str());
    }
    return counters;
}

void Simulator::reset_counters() const {
    control("reset-counters");
}

void Simulator::detach() const {
    control("detach");
}

void Simulator::attach(const Board& board) const {
    std::string command = "attach";
    if (!board.uid.empty())
        command += " uid=" + board.uid;
    if (board.read_protected)
        command += " read-protected";
    if (board.device_id)
        command += " device-id=" + std::to_string(*board.device_id);
    // Last: the path runs to the end of the line, spaces and all.
    control(command + " flash=" + board.flash_file.string());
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
