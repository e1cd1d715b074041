#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace corvane {

// A serial port the system offers: the name to open ("/dev/ttyUSB0", "COM3") and what the
// system says about the device behind it (a USB adapter's product name), empty when nothing.
struct SerialPortInfo {
    std::string name;
    std::string description;
};

// The ports worth offering, sorted by name: on Linux the USB adapters (/dev/ttyUSB*,
// /dev/ttyACM*), on Windows the COM ports the system lists.
std::vector<SerialPortInfo> list_serial_ports();

// One open serial port: raw bytes at a baud rate, 8N1, no flow control. The settings the port
// had are put back when it closes, so a terminal program or the system finds it as it was.
class SerialPort {
public:
    // Throws Error (cause port_unavailable) with a Chinese message when the port cannot be
    // opened or set up. Input already waiting in the port is discarded.
    SerialPort(const std::string& name, int baud);
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    const std::string& name() const { return name_; }
    // Writes every byte; throws Error when the port fails.
    void write(std::span<const std::uint8_t> bytes);
    // Waits at most timeout for input and returns what came (at most buffer's size), 0 when
    // nothing did; throws Error when the port fails.
    std::size_t read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout);

    struct Handle;

private:
    std::string name_;
    std::unique_ptr<Handle> handle_;
};

} // namespace corvane
