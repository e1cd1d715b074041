#include "common/serial_port.hpp"

#include "common/error.hpp"
#include "common/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace corvane {

namespace fs = std::filesystem;

namespace {

// The baud rates termios names; a rate it does not name is refused rather than rounded.
speed_t speed_constant(int baud) {
    struct Rate {
        int baud;
        speed_t constant;
    };
    static constexpr Rate RATES[] = {
        {1200, B1200},     {2400, B2400},       {4800, B4800},       {9600, B9600},
        {19200, B19200},   {38400, B38400},     {57600, B57600},     {115200, B115200},
        {230400, B230400}, {460800, B460800},   {500000, B500000},   {576000, B576000},
        {921600, B921600}, {1000000, B1000000}, {1500000, B1500000}, {2000000, B2000000},
    };
    for (const Rate& r : RATES)
        if (r.baud == baud)
            return r.constant;
    throw Error(fmt::format("不支持的波特率: {}", baud), Cause::invalid_argument);
}

Error port_error(const std::string& name, std::string_view what, int err) {
    return Error(fmt::format("{}: {}", name, system_message(err)), Cause::port_unavailable,
                 fmt::format("串口{}", what));
}

// The first line of a small sysfs file, empty when there is none.
std::string sysfs_line(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return trim(line);
}

// A USB adapter's manufacturer and product, from the USB device above the tty in sysfs.
std::string usb_description(const std::string& tty) {
    std::error_code ec;
    fs::path device = fs::canonical(fs::path("/sys/class/tty") / tty / "device", ec);
    for (; !ec && !device.empty() && device != device.root_path(); device = device.parent_path()) {
        const std::string product = sysfs_line(device / "product");
        if (product.empty())
            continue;
        const std::string maker = sysfs_line(device / "manufacturer");
        return maker.empty() ? product : maker + " " + product;
    }
    return {};
}

} // namespace

struct SerialPort::Handle {
    int fd = -1;
    termios saved{};
};

SerialPort::SerialPort(const std::string& name, int baud)
    : name_(name), handle_(std::make_unique<Handle>()) {
    const speed_t speed = speed_constant(baud);
    // Non-blocking open: a port whose carrier line is low would otherwise block here.
    const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw port_error(name, "无法打开", errno);
    termios raw{};
    if (tcgetattr(fd, &handle_->saved) != 0) {
        const int err = errno;
        ::close(fd);
        throw port_error(name, "无法设置 (不是串口?)", err);
    }
    raw = handle_->saved;
    cfmakeraw(&raw);
    raw.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS | CSIZE);
    raw.c_cflag |= CS8 | CLOCAL | CREAD;
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    if (cfsetispeed(&raw, speed) != 0 || cfsetospeed(&raw, speed) != 0 ||
        tcsetattr(fd, TCSANOW, &raw) != 0) {
        const int err = errno;
        ::close(fd);
        throw port_error(name, "无法设置", err);
    }
    tcflush(fd, TCIFLUSH);
    handle_->fd = fd;
}

SerialPort::~SerialPort() {
    // What was written goes out before the old settings (another baud rate) come back.
    tcdrain(handle_->fd);
    tcsetattr(handle_->fd, TCSANOW, &handle_->saved);
    ::close(handle_->fd);
}

void SerialPort::write(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(handle_->fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            throw port_error(name_, "写入失败", errno);
        pollfd p{handle_->fd, POLLOUT, 0};
        poll(&p, 1, 100);
    }
}

std::size_t SerialPort::read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) {
    pollfd p{handle_->fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready < 0 && errno != EINTR)
        throw port_error(name_, "读取失败", errno);
    if (ready <= 0)
        return 0;
    const ssize_t n = ::read(handle_->fd, buffer.data(), buffer.size());
    if (n < 0 && errno != EAGAIN && errno != EINTR)
        throw port_error(name_, "读取失败", errno);
    // An adapter unplugged while open reads as an end of file, again and again.
    if (n == 0)
        throw Error(name_ + ": 设备已断开", Cause::port_unavailable, "串口读取失败");
    return n < 0 ? 0 : static_cast<std::size_t>(n);
}

std::vector<SerialPortInfo> list_serial_ports() {
    std::vector<SerialPortInfo> ports;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator("/dev", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("ttyUSB") || name.starts_with("ttyACM"))
            ports.push_back({entry.path().string(), usb_description(name)});
    }
    std::sort(ports.begin(), ports.end(),
              [](const SerialPortInfo& a, const SerialPortInfo& b) { return a.name < b.name; });
    return ports;
}

} // namespace corvane
