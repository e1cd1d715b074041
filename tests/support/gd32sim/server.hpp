#pragma once

#include "simulator.hpp"
#include "stop_signals.hpp"

#include <cstdint>

namespace corvane::gd32sim {

// Listens on the loopback interface and serves debugger connections one at a time.
class Server {
public:
    // Port 0 lets the kernel pick a free port; port() tells which.
    explicit Server(std::uint16_t port);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const { return port_; }

    // Returns when a stop signal arrives.
    void serve(Simulator& simulator, const StopSignals& stop);

private:
    void serve_connection(int connection, Simulator& simulator, const StopSignals& stop);

    int listener_ = -1;
    std::uint16_t port_ = 0;
};

} // namespace corvane::gd32sim
