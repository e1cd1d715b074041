#pragma once

#include "simulator.hpp"
#include "stop_signals.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/select.h>
#include <vector>

namespace corvane::gd32sim {

// Listens on the loopback interface and serves debugger connections one at a time, and, when
// asked for a control port, any number of control connections alongside.
class Server {
public:
    // Port 0 lets the kernel pick a free port; port() and control_port() tell which.
    Server(std::uint16_t port, std::optional<std::uint16_t> control_port);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const { return port_; }
    std::optional<std::uint16_t> control_port() const;

    // Returns when a stop signal arrives.
    void serve(Simulator& simulator, const StopSignals& stop);

private:
    struct ControlConnection {
        int socket;
        std::string pending;
    };

    void accept_debugger(Simulator& simulator);
    void serve_debugger(Simulator& simulator);
    void close_debugger(Simulator& simulator);
    void accept_control();
    // False once the connection has closed.
    bool serve_control(ControlConnection& connection, Simulator& simulator);
    void serve_controls(const fd_set& readable, Simulator& simulator);

    int listener_ = -1;
    std::uint16_t port_ = 0;
    int control_listener_ = -1;
    std::uint16_t control_port_ = 0;
    int debugger_ = -1;
    std::unique_ptr<Session> session_;
    std::vector<ControlConnection> controls_;
};

} // namespace corvane::gd32sim
