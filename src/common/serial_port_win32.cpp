#include "common/serial_port.hpp"

#include "common/error.hpp"
#include "common/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include <windows.h>

namespace corvane {

namespace {

Error port_error(const std::string& name, std::string_view what, DWORD err) {
    return Error(fmt::format("{}: {}", name, windows_message(err)), Cause::port_unavailable,
                 fmt::format("串口{}", what));
}

// COM1 to COM9 open by their names; COM10 and above only through the device namespace, which
// works for every port.
std::wstring device_path(const std::string& name) {
    if (name.starts_with("\\\\.\\"))
        return widen(name);
    return L"\\\\.\\" + widen(name);
}

// "COM3" before "COM10".
bool by_port_number(const SerialPortInfo& a, const SerialPortInfo& b) {
    const auto number = [](const std::string& n) {
        const std::size_t digits = n.find_first_of("0123456789");
        return digits == std::string::npos ? 0 : std::atoi(n.c_str() + digits);
    };
    const std::string pa = a.name.substr(0, a.name.find_first_of("0123456789"));
    const std::string pb = b.name.substr(0, b.name.find_first_of("0123456789"));
    if (pa != pb)
        return pa < pb;
    return number(a.name) < number(b.name);
}

// The ports the system has now, from the registry's SERIALCOMM key: each value is a driver's
// device name with its port name ("\Device\Silabser0" = "COM3").
std::vector<SerialPortInfo> serialcomm_ports() {
    std::vector<SerialPortInfo> ports;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return ports;
    for (DWORD i = 0;; ++i) {
        wchar_t device[256];
        wchar_t port[64];
        DWORD device_len = static_cast<DWORD>(std::size(device));
        DWORD port_bytes = sizeof port;
        DWORD type = 0;
        const LONG r = RegEnumValueW(key, i, device, &device_len, nullptr, &type,
                                     reinterpret_cast<BYTE*>(port), &port_bytes);
        if (r == ERROR_NO_MORE_ITEMS)
            break;
        if (r != ERROR_SUCCESS || type != REG_SZ)
            continue;
        const std::size_t chars = port_bytes / sizeof(wchar_t);
        std::wstring name(port, chars);
        name.erase(std::find(name.begin(), name.end(), L'\0'), name.end());
        ports.push_back({narrow(name), narrow(std::wstring_view(device, device_len))});
    }
    RegCloseKey(key);
    return ports;
}

} // namespace

struct SerialPort::Handle {
    HANDLE port = INVALID_HANDLE_VALUE;
    DCB saved{};
    COMMTIMEOUTS saved_timeouts{};
};

SerialPort::SerialPort(const std::string& name, int baud)
    : name_(name), handle_(std::make_unique<Handle>()) {
    if (baud <= 0)
        throw Error(fmt::format("不支持的波特率: {}", baud), Cause::invalid_argument);
    const HANDLE port = CreateFileW(device_path(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (port == INVALID_HANDLE_VALUE)
        throw port_error(name, "无法打开", GetLastError());
    handle_->saved.DCBlength = sizeof(DCB);
    if (!GetCommState(port, &handle_->saved) || !GetCommTimeouts(port, &handle_->saved_timeouts)) {
        const DWORD err = GetLastError();
        CloseHandle(port);
        throw port_error(name, "无法设置 (不是串口?)", err);
    }
    DCB dcb = handle_->saved;
    dcb.BaudRate = static_cast<DWORD>(baud);
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    // Reads return what has come at once; read() waits with its own time-out instead.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.WriteTotalTimeoutConstant = 5000;
    if (!SetCommState(port, &dcb) || !SetCommTimeouts(port, &timeouts)) {
        const DWORD err = GetLastError();
        CloseHandle(port);
        throw port_error(name, "无法设置", err);
    }
    PurgeComm(port, PURGE_RXCLEAR | PURGE_RXABORT);
    handle_->port = port;
}

SerialPort::~SerialPort() {
    FlushFileBuffers(handle_->port);
    SetCommState(handle_->port, &handle_->saved);
    SetCommTimeouts(handle_->port, &handle_->saved_timeouts);
    CloseHandle(handle_->port);
}

void SerialPort::write(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 0x10000));
        if (!WriteFile(handle_->port, bytes.data(), chunk, &written, nullptr))
            throw port_error(name_, "写入失败", GetLastError());
        if (written == 0)
            throw Error(name_ + ": 写入超时", Cause::port_unavailable, "串口写入失败");
        bytes = bytes.subspan(written);
    }
}

std::size_t SerialPort::read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) {
    // With ReadIntervalTimeout MAXDWORD and ReadTotalTimeoutMultiplier MAXDWORD, a read
    // returns as soon as a byte comes, or after the constant with nothing.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant =
        static_cast<DWORD>(std::clamp<long long>(timeout.count(), 1, MAXDWORD - 1));
    timeouts.WriteTotalTimeoutConstant = 5000;
    if (!SetCommTimeouts(handle_->port, &timeouts))
        throw port_error(name_, "读取失败", GetLastError());
    DWORD got = 0;
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 0x10000));
    if (!ReadFile(handle_->port, buffer.data(), wanted, &got, nullptr))
        throw port_error(name_, "读取失败", GetLastError());
    return got;
}

std::vector<SerialPortInfo> list_serial_ports() {
    std::vector<SerialPortInfo> ports = serialcomm_ports();
    std::sort(ports.begin(), ports.end(), by_port_number);
    return ports;
}

} // namespace corvane
