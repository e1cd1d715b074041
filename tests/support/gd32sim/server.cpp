#include "server.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <string>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvane::gd32sim {
namespace {

// Large enough for everything the debugger sends before it waits for an answer.
constexpr std::size_t receive_buffer_bytes = 64 * 1024;

std::runtime_error socket_error(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// Sleeps until `fd` is readable or a stop signal arrives; false means stop.
bool wait_readable(int fd, const StopSignals& stop) {
    while (!stop.requested()) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        const int ready = pselect(fd + 1, &readable, nullptr, nullptr, nullptr, stop.wait_mask());
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            throw socket_error("pselect");
        }
    }
    return false;
}

bool send_all(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

void disable_nagle(int fd) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

} // namespace

Server::Server(std::uint16_t port) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) {
        throw socket_error("socket");
    }
    const int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const auto error = socket_error("bind 127.0.0.1:" + std::to_string(port));
        close(listener_);
        throw error;
    }
    socklen_t length = sizeof address;
    if (listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const auto error = socket_error("listen");
        close(listener_);
        throw error;
    }
    port_ = ntohs(address.sin_port);
}

Server::~Server() {
    close(listener_);
}

void Server::serve(Simulator& simulator, const StopSignals& stop) {
    while (wait_readable(listener_, stop)) {
        const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            throw socket_error("accept");
        }
        disable_nagle(connection);
        std::cerr << "gd32sim: debugger connected\n";
        serve_connection(connection, simulator, stop);
        close(connection);
        std::cerr << "gd32sim: debugger disconnected\n";
    }
}

void Server::serve_connection(int connection, Simulator& simulator, const StopSignals& stop) {
    simulator.chip().begin_session();
    const std::unique_ptr<Session> session = simulator.open_session();
    std::string received(receive_buffer_bytes, '\0');
    std::string replies;
    bool open = true;
    while (open) {
        // Only pselect may sleep: the stop signals are deliverable there and nowhere else.
        const ssize_t n = recv(connection, received.data(), received.size(), MSG_DONTWAIT);
        if (n > 0) {
            replies.clear();
            open = session->feed(std::string_view(received.data(), static_cast<std::size_t>(n)),
                                 replies);
            open = send_all(connection, replies) && open;
        } else if (n == 0) {
            open = false;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            open = wait_readable(connection, stop);
        } else if (errno != EINTR) {
            open = false;
        }
    }
    simulator.chip().end_session();
}

} // namespace corvane::gd32sim
