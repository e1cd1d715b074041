#include "server.hpp"

#include "control.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace corvane::gd32sim {
namespace {

// Large enough for everything the debugger sends before it waits for an answer.
constexpr std::size_t receive_buffer_bytes = 64 * 1024;
// A control line longer than this is not one a test sends; the connection is dropped.
constexpr std::size_t control_line_limit = 64 * 1024;

std::runtime_error socket_error(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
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

// A socket listening on 127.0.0.1:`port`; `port` becomes the one bound.
int open_listener(std::uint16_t& port) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        throw socket_error("socket");
    }
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const auto error = socket_error("bind 127.0.0.1:" + std::to_string(port));
        close(listener);
        throw error;
    }
    socklen_t length = sizeof address;
    if (listen(listener, 4) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const auto error = socket_error("listen");
        close(listener);
        throw error;
    }
    port = ntohs(address.sin_port);
    return listener;
}

// -1 when the peer gave up before we got to it.
int accept_connection(int listener) {
    const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0 && errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) {
        throw socket_error("accept");
    }
    if (connection >= 0) {
        disable_nagle(connection);
    }
    return connection;
}

} // namespace

Server::Server(std::uint16_t port, std::optional<std::uint16_t> control_port) : port_(port) {
    listener_ = open_listener(port_);
    if (control_port) {
        control_port_ = *control_port;
        try {
            control_listener_ = open_listener(control_port_);
        } catch (...) {
            close(listener_);
            throw;
        }
    }
}

Server::~Server() {
    for (const ControlConnection& connection : controls_) {
        close(connection.socket);
    }
    if (debugger_ >= 0) {
        close(debugger_);
    }
    if (control_listener_ >= 0) {
        close(control_listener_);
    }
    close(listener_);
}

std::optional<std::uint16_t> Server::control_port() const {
    if (control_listener_ < 0) {
        return std::nullopt;
    }
    return control_port_;
}

// One thread waits on every socket at once, so a test can pull the board while a debugger is
// in the middle of a session. Only pselect may sleep: the stop signals are deliverable there
// and nowhere else.
void Server::serve(Simulator& simulator, const StopSignals& stop) {
    while (!stop.requested()) {
        fd_set readable;
        FD_ZERO(&readable);
        int highest = -1;
        const auto watch = [&](int fd) {
            FD_SET(fd, &readable);
            highest = std::max(highest, fd);
        };
        // Further debuggers wait in the backlog until this one leaves.
        watch(debugger_ >= 0 ? debugger_ : listener_);
        if (control_listener_ >= 0) {
            watch(control_listener_);
        }
        for (const ControlConnection& connection : controls_) {
            watch(connection.socket);
        }
        const int ready =
            pselect(highest + 1, &readable, nullptr, nullptr, nullptr, stop.wait_mask());
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw socket_error("pselect");
        }
        serve_controls(readable, simulator);
        if (control_listener_ >= 0 && FD_ISSET(control_listener_, &readable)) {
            accept_control();
        }
        if (debugger_ >= 0 && FD_ISSET(debugger_, &readable)) {
            serve_debugger(simulator);
        } else if (debugger_ < 0 && FD_ISSET(listener_, &readable)) {
            accept_debugger(simulator);
        }
    }
    if (debugger_ >= 0) {
        close_debugger(simulator);
    }
}

void Server::accept_debugger(Simulator& simulator) {
    debugger_ = accept_connection(listener_);
    if (debugger_ < 0) {
        return;
    }
    std::cerr << "gd32sim: debugger connected\n";
    simulator.begin_session();
    session_ = simulator.open_session();
}

void Server::serve_debugger(Simulator& simulator) {
    std::string received(receive_buffer_bytes, '\0');
    const ssize_t n = recv(debugger_, received.data(), received.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return;
    }
    bool open = n > 0;
    if (open) {
        std::string replies;
        open =
            session_->feed(std::string_view(received.data(), static_cast<std::size_t>(n)), replies);
        open = send_all(debugger_, replies) && open;
    }
    if (!open) {
        close_debugger(simulator);
    }
}

void Server::close_debugger(Simulator& simulator) {
    session_.reset();
    close(debugger_);
    debugger_ = -1;
    simulator.end_session();
    std::cerr << "gd32sim: debugger disconnected\n";
}

void Server::accept_control() {
    const int connection = accept_connection(control_listener_);
    if (connection >= 0) {
        controls_.push_back({connection, {}});
    }
}

void Server::serve_controls(const fd_set& readable, Simulator& simulator) {
    std::erase_if(controls_, [&](ControlConnection& connection) {
        if (!FD_ISSET(connection.socket, &readable) || serve_control(connection, simulator)) {
            return false;
        }
        close(connection.socket);
        return true;
    });
}

bool Server::serve_control(ControlConnection& connection, Simulator& simulator) {
    char received[4096];
    const ssize_t n = recv(connection.socket, received, sizeof received, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return true;
    }
    if (n <= 0) {
        return false;
    }
    connection.pending.append(received, static_cast<std::size_t>(n));
    for (auto end = connection.pending.find('\n'); end != std::string::npos;
         end = connection.pending.find('\n')) {
        const std::string line = connection.pending.substr(0, end);
        connection.pending.erase(0, end + 1);
        if (!send_all(connection.socket, run_control_command(simulator, line) + "\n")) {
            return false;
        }
    }
    return connection.pending.size() <= control_line_limit;
}

} // namespace corvane::gd32sim
