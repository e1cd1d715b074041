#include "openocd_runner/loopback.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <climits>

namespace corvane::openocd_runner {

namespace {

#ifdef _WIN32
// Winsock counts its users; each connection is one, so no start-up call is needed elsewhere.
bool start_winsock() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}
void close_socket(SOCKET s) {
    closesocket(s);
    WSACleanup();
}
int poll_socket(SOCKET s, int timeout_ms) {
    WSAPOLLFD fd{s, POLLRDNORM, 0};
    return WSAPoll(&fd, 1, timeout_ms);
}
int chunk(std::size_t size) {
    return static_cast<int>(std::min<std::size_t>(size, INT_MAX));
}
#else
bool start_winsock() {
    return true;
}
void close_socket(int s) {
    ::close(s);
}
int poll_socket(int s, int timeout_ms) {
    pollfd fd{s, POLLIN, 0};
    const int n = ::poll(&fd, 1, timeout_ms);
    return n < 0 && errno == EINTR ? 0 : n;
}
std::size_t chunk(std::size_t size) {
    return size;
}
#endif

} // namespace

LoopbackConnection::~LoopbackConnection() {
    close();
}

bool LoopbackConnection::connect(int port) {
    close();
    if (port <= 0 || port > 65535 || !start_winsock())
        return false;
    const auto s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (static_cast<Socket>(s) == INVALID) {
#ifdef _WIN32
        WSACleanup();
#endif
        return false;
    }
    socket_ = static_cast<Socket>(s);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<unsigned short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close();
        return false;
    }
    // A request is one small write answered at once: it must not wait for an acknowledgement.
    const int on = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    return true;
}

bool LoopbackConnection::send_all(std::string_view bytes) {
    while (!bytes.empty() && connected()) {
#ifdef _WIN32
        const int n = ::send(socket_, bytes.data(), chunk(bytes.size()), 0);
#else
        const ssize_t n = ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
#endif
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return connected();
}

std::ptrdiff_t LoopbackConnection::receive(char* buffer, std::size_t size,
                                           std::chrono::milliseconds wait) {
    if (!connected())
        return -1;
    const int ready = poll_socket(socket_, static_cast<int>(wait.count()));
    if (ready == 0)
        return 0;
    if (ready < 0)
        return -1;
    const auto n = ::recv(socket_, buffer, chunk(size), 0);
#ifndef _WIN32
    if (n < 0 && errno == EINTR)
        return 0;
#endif
    return n > 0 ? static_cast<std::ptrdiff_t>(n) : -1;
}

void LoopbackConnection::close() {
    if (connected())
        close_socket(socket_);
    socket_ = INVALID;
}

} // namespace corvane::openocd_runner
