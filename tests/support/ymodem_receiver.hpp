#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <termios.h>

namespace corvane::test {

// A pseudo-terminal pair: the port a sender opens (the terminal side) and the other end, which
// plays the board. The terminal side is kept open here too, so that the sender closing it does
// not end the other side's reads, and starts raw at 9600 baud, so that a port left set up by
// the sender would show.
class PtyPair {
public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    const std::string& port() const { return port_; }
    int board() const { return board_; }
    termios settings() const;

private:
    int board_ = -1;
    int terminal_ = -1;
    std::string port_;
};

// How the simulated bootloader misbehaves. Data blocks are counted from 1 over the whole
// transfer (block numbers on the wire wrap at 256).
struct ReceiverScript {
    std::set<int> nak_once;       // answered NAK the first time they come
    std::set<int> silent_once;    // not answered the first time they come
    std::optional<int> cancel_at; // answered with CAN CAN instead
    std::optional<int> stall_at;  // from this block on, nothing is answered
    bool answers = true;          // false: never asks for a transfer ('C')
    bool acknowledges_end = true; // false: the empty block 0 ending the batch gets no ACK
    std::string wait_for;         // asks only after this text came (a trigger)
    std::chrono::milliseconds request_interval{100};
};

// What the bootloader saw.
struct Received {
    std::string name;
    std::optional<std::int64_t> size;
    std::vector<std::uint8_t> data; // every accepted data block's bytes, in order
    int header_blocks = 0;          // block 0 with a name, accepted
    int naks_sent = 0;
    int eots = 0;
    bool batch_ended = false;        // the empty block 0 came
    bool sender_cancelled = false;   // CAN CAN came
    std::string before_requests;     // what came before the first 'C' (the trigger)
    std::vector<std::string> faults; // bad CRC, wrong block number, …: a sender's faults
};

// A Y-Modem receiver with CRC-16 as standard receivers and MCU bootloaders behave, on its own
// thread at the board side of a pseudo-terminal pair.
class SimBootloader {
public:
    explicit SimBootloader(ReceiverScript script = {});
    ~SimBootloader();
    SimBootloader(const SimBootloader&) = delete;
    SimBootloader& operator=(const SimBootloader&) = delete;

    const std::string& port() const { return pty_.port(); }
    const PtyPair& pty() const { return pty_; }
    // Waits until the batch ended, the transfer was cancelled or no byte came for a while, and
    // returns what was received.
    Received result();

private:
    void run();
    std::optional<std::uint8_t> next_byte(std::chrono::milliseconds within);
    bool read_exact(std::uint8_t* into, std::size_t size);
    void send(std::uint8_t byte);
    void wait_for_trigger();
    bool wait_for_header();
    bool receive_data();
    bool take_block(std::uint8_t start, std::vector<std::uint8_t>& payload, std::uint8_t& number);
    bool answer_data(std::uint8_t number, const std::vector<std::uint8_t>& payload, int& expected);

    PtyPair pty_;
    ReceiverScript script_;
    Received received_;
    std::atomic<bool> quit_{false};
    bool last_was_can_ = false;
    std::thread thread_;
};

} // namespace corvane::test
