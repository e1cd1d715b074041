#include "ymodem_receiver.hpp"

#include "transfer/ymodem.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <unistd.h>
#include <utility>

namespace corvane::test {

using namespace std::chrono_literals;
using namespace corvane::transfer;

namespace {

// A sender that stays silent this long has gone; the receiver gives up, as bootloaders do.
constexpr auto IDLE_LIMIT = 10s;
constexpr auto QUIT_SLICE = 20ms;

} // namespace

PtyPair::PtyPair() {
    if (openpty(&board_, &terminal_, nullptr, nullptr, nullptr) != 0)
        throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
    for (const int fd : {board_, terminal_})
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    // The board reads what is there without waiting; its waits are polls that see a quit.
    fcntl(board_, F_SETFL, fcntl(board_, F_GETFL) | O_NONBLOCK);
    port_ = ttyname(terminal_);
    termios t{};
    tcgetattr(terminal_, &t);
    cfmakeraw(&t);
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    tcsetattr(terminal_, TCSANOW, &t);
}

PtyPair::~PtyPair() {
    close(board_);
    close(terminal_);
}

termios PtyPair::settings() const {
    termios t{};
    tcgetattr(terminal_, &t);
    return t;
}

SimBootloader::SimBootloader(ReceiverScript script)
    : script_(std::move(script)), thread_([this] { run(); }) {}

SimBootloader::~SimBootloader() {
    quit_ = true;
    if (thread_.joinable())
        thread_.join();
}

Received SimBootloader::result() {
    if (thread_.joinable())
        thread_.join();
    return received_;
}

std::optional<std::uint8_t> SimBootloader::next_byte(std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!quit_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms)
            return std::nullopt;
        pollfd p{pty_.board(), POLLIN, 0};
        if (poll(&p, 1,
                 static_cast<int>(std::min(left, std::chrono::milliseconds(QUIT_SLICE)).count())) <=
            0)
            continue;
        std::uint8_t byte = 0;
        if (read(pty_.board(), &byte, 1) == 1)
            return byte;
    }
    return std::nullopt;
}

bool SimBootloader::read_exact(std::uint8_t* into, std::size_t size) {
    for (std::size_t got = 0; got < size;) {
        const auto byte = next_byte(1s);
        if (!byte)
            return false;
        into[got++] = *byte;
        // The rest of a block is usually there already: taken at once, not byte by byte.
        const ssize_t more = read(pty_.board(), into + got, size - got);
        if (more > 0)
            got += static_cast<std::size_t>(more);
    }
    return true;
}

void SimBootloader::send(std::uint8_t byte) {
    if (write(pty_.board(), &byte, 1) != 1)
        received_.faults.push_back("cannot write to the sender");
}

void SimBootloader::wait_for_trigger() {
    while (!script_.wait_for.empty() && !quit_ &&
           received_.before_requests.find(script_.wait_for) == std::string::npos)
        if (const auto byte = next_byte(QUIT_SLICE))
            received_.before_requests += static_cast<char>(*byte);
}

void SimBootloader::run() {
    wait_for_trigger();
    if (!script_.answers) {
        while (!quit_)
            std::this_thread::sleep_for(QUIT_SLICE);
        return;
    }
    while (wait_for_header() && receive_data()) {
    }
}

bool SimBootloader::take_block(std::uint8_t start, std::vector<std::uint8_t>& payload,
                               std::uint8_t& number) {
    std::uint8_t head[2];
    payload.assign(start == SOH ? HEADER_BLOCK_SIZE : DATA_BLOCK_SIZE, 0);
    std::uint8_t crc[2];
    if (!read_exact(head, 2) || !read_exact(payload.data(), payload.size()) ||
        !read_exact(crc, 2)) {
        received_.faults.push_back("block cut short");
        return false;
    }
    number = head[0];
    if ((head[0] ^ head[1]) != 0xFF) {
        received_.faults.push_back(
            fmt::format("block number {} with complement {}", head[0], head[1]));
        return false;
    }
    if (crc16(payload) != ((crc[0] << 8) | crc[1])) {
        received_.faults.push_back(fmt::format("bad CRC in block {}", number));
        return false;
    }
    return true;
}

// Block 0 names a file (true) or, empty, ends the batch (false).
bool SimBootloader::wait_for_header() {
    auto last_byte = std::chrono::steady_clock::now();
    while (!quit_ && std::chrono::steady_clock::now() - last_byte < IDLE_LIMIT) {
        send(CRC_REQUEST);
        const auto byte = next_byte(script_.request_interval);
        if (!byte)
            continue;
        last_byte = std::chrono::steady_clock::now();
        const bool after_can = std::exchange(last_was_can_, *byte == CAN);
        if (*byte == CAN && after_can) {
            received_.sender_cancelled = true;
            return false;
        }
        if (*byte != SOH)
            continue;
        std::vector<std::uint8_t> payload;
        std::uint8_t number = 0;
        if (!take_block(SOH, payload, number) || number != 0) {
            send(NAK);
            continue;
        }
        if (payload[0] == 0) {
            if (script_.acknowledges_end)
                send(ACK);
            received_.batch_ended = true;
            return false;
        }
        send(ACK);
        const char* text = reinterpret_cast<const char*>(payload.data());
        received_.name = text;
        received_.size = std::stoll(text + received_.name.size() + 1);
        ++received_.header_blocks;
        return true;
    }
    return false;
}

// False when it cancelled the transfer.
bool SimBootloader::answer_data(std::uint8_t number, const std::vector<std::uint8_t>& payload,
                                int& expected) {
    const auto want = static_cast<std::uint8_t>(expected);
    if (number == static_cast<std::uint8_t>(want - 1)) {
        send(ACK); // its acknowledgement was lost: the block is already here
        return true;
    }
    if (number != want) {
        received_.faults.push_back(fmt::format("block {} where {} was due", number, want));
        send(NAK);
        return true;
    }
    if (script_.cancel_at == expected) {
        send(CAN);
        send(CAN);
        return false;
    }
    if (script_.stall_at && expected >= *script_.stall_at)
        return true;
    if (script_.nak_once.erase(expected)) {
        ++received_.naks_sent;
        send(NAK);
        return true;
    }
    if (script_.silent_once.erase(expected))
        return true;
    received_.data.insert(received_.data.end(), payload.begin(), payload.end());
    send(ACK);
    ++expected;
    return true;
}

// The file's blocks up to its end (true), or until the transfer is cancelled (false).
bool SimBootloader::receive_data() {
    send(CRC_REQUEST);
    int expected = 1;
    while (const auto byte = next_byte(IDLE_LIMIT)) {
        const bool after_can = std::exchange(last_was_can_, *byte == CAN);
        if (*byte == CAN && after_can) {
            received_.sender_cancelled = true;
            return false;
        }
        if (*byte == EOT) {
            if (++received_.eots % 2 == 1) {
                send(NAK);
                continue;
            }
            send(ACK);
            return true;
        }
        if (*byte != SOH && *byte != STX)
            continue;
        std::vector<std::uint8_t> payload;
        std::uint8_t number = 0;
        if (!take_block(*byte, payload, number)) {
            send(NAK);
            continue;
        }
        if (number == 0 && expected == 1) {
            send(ACK); // block 0 again: its acknowledgement was lost
            continue;
        }
        if (!answer_data(number, payload, expected))
            return false;
    }
    return false;
}

} // namespace corvane::test
