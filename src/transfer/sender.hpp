#pragma once

#include "common/cause.hpp"
#include "engine/stop.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace corvane {
class SerialPort;
}

// Sending a firmware file to a Y-Modem receiver (a board's bootloader) over a serial port, for
// both front ends. Knows the port and the protocol, nothing of OpenOCD.
namespace corvane::transfer {

inline constexpr int DEFAULT_BAUD = 115200;

// What the receiver gets: a BIN as it is, a HEX or ELF as the flat image from its lowest
// address, both padded with 0xFF to whole 1024-byte blocks, as a bootloader that writes whole
// blocks expects.
struct Payload {
    std::string name;           // in block 0: the file's name; a HEX or ELF's with ".bin" instead
    std::int64_t file_size = 0; // the bytes the file gives before padding
    std::vector<std::uint8_t> data;
};

// Reads path (UTF-8) in whichever format it holds. Throws Error: file_error, or
// invalid_argument for a file that is empty or not readable as its format.
Payload load_payload(const std::string& path);

struct Timing {
    std::chrono::milliseconds first_request{30000}; // for the receiver's first 'C'
    std::chrono::milliseconds reply{5000};          // for the answer to a block
    int retries = 10;                               // of one block, before giving up
};

struct SendRequest {
    std::string file;
    std::string port;
    int baud = DEFAULT_BAUD;
    std::string trigger; // as typed, with escapes; sent before waiting for the first 'C'
    Timing timing;
};

struct SendResult {
    int status = 0; // 0, 1, or 128 + the signal that stopped it
    Cause cause = Cause::none;
    std::string message; // Chinese first; empty on success
    std::string file, port, name;
    std::int64_t file_size = 0;
    std::int64_t bytes = 0; // payload bytes the receiver acknowledged
    std::int64_t total = 0; // payload bytes to send
    int blocks = 0;         // 1024-byte blocks the receiver acknowledged
    int retries = 0;        // blocks sent again, over the whole transfer
    double seconds = 0;
    bool ok() const { return status == 0; }
};

// What a transfer tells while it goes, on the thread that runs it.
class SendObserver {
public:
    virtual ~SendObserver() = default;
    // The port is open and the payload read: now waiting for the receiver.
    virtual void waiting(const SendResult&) {}
    // After each acknowledged block: result.bytes of result.total.
    virtual void progress(const SendResult&) {}
    // Something the person should read: a retry, the receiver's first request.
    virtual void note(const std::string&) {}
};

// Opens the port, sends the file and closes the port, restored, whatever happens. A stop sends
// the receiver a cancel (CAN CAN) and ends with cause stopped. Never throws: every failure is
// in the result.
SendResult send(const SendRequest& request, SendObserver& observer, const engine::StopToken& stop);

// The protocol on a port already open; the result's counters and cause are filled in.
void send_payload(SerialPort& port, const Payload& payload, const std::string& trigger,
                  const Timing& timing, SendObserver& observer, const engine::StopToken& stop,
                  SendResult& result);

} // namespace corvane::transfer
