#include "simulator.hpp"

#include "test_support.hpp"

#include <csignal>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace corvane::test {

namespace {

int read_port(int fd) {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n')
        line += c;
    if (!line.starts_with("port "))
        throw std::runtime_error("the simulator said: " + line);
    return std::stoi(line.substr(5));
}

} // namespace

Simulator::Simulator(const std::filesystem::path& dir, const std::vector<std::string>& options) {
    std::vector<std::string> storage{GD32SIM_EXE, "--port", "0", "--flash-file",
                                     (dir / "sim-flash.bin").string()};
    storage.insert(storage.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (std::string& s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0)
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const int rc = posix_spawn(&pid_, GD32SIM_EXE, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        throw std::runtime_error("cannot start the simulator");
    }
    port_ = read_port(out[0]);
    close(out[0]);
}

Simulator::~Simulator() {
    kill(pid_, SIGTERM);
    // It stops at once when well; a hung simulator must not hang the suite.
    int status = 0;
    for (int i = 0; i < 500 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
        usleep(10000);
    if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
}

void Simulator::write_interface_cfg(const std::filesystem::path& path) const {
    std::ifstream in(GD32SIM_INTERFACE_TEMPLATE);
    std::string cfg((std::istreambuf_iterator<char>(in)), {});
    for (std::size_t at = cfg.find("@PORT@"); at != std::string::npos; at = cfg.find("@PORT@"))
        cfg.replace(at, 6, std::to_string(port_));
    write_text(path, cfg);
}

} // namespace corvane::test
