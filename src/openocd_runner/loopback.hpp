#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace corvane::openocd_runner {

// A TCP connection to a port on this machine's loopback interface (127.0.0.1): how Corvane
// talks to the Tcl server of an OpenOCD it started, which listens there and nowhere else.
class LoopbackConnection {
public:
    LoopbackConnection() = default;
    ~LoopbackConnection();
    LoopbackConnection(const LoopbackConnection&) = delete;
    LoopbackConnection& operator=(const LoopbackConnection&) = delete;

    // False when nothing accepts the connection.
    bool connect(int port);
    bool connected() const { return socket_ != INVALID; }
    // False when the peer has gone.
    bool send_all(std::string_view bytes);
    // Waits at most `wait` for bytes: their count, 0 when none came in time, -1 once the peer
    // has closed the connection or it failed.
    std::ptrdiff_t receive(char* buffer, std::size_t size, std::chrono::milliseconds wait);
    void close();

private:
#ifdef _WIN32
    using Socket = unsigned long long; // SOCKET, without <winsock2.h> in every includer
#else
    using Socket = int;
#endif
    static constexpr Socket INVALID = static_cast<Socket>(-1);
    Socket socket_ = INVALID;
};

} // namespace corvane::openocd_runner
