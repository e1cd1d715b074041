#include "bitbang_session.hpp"

namespace corvane::gd32sim {
namespace {

constexpr int pin_tdi = 1;
constexpr int pin_tms = 2;
constexpr int pin_tck = 4;
constexpr int reset_srst = 1;
constexpr int reset_trst = 2;

// Without a board, or with firmware that took the pins, TDO floats high and TCK reaches nothing.
bool reachable(const Board* board) {
    return board != nullptr && board->chip.debug_pins_free();
}

} // namespace

bool BitbangSession::feed(std::string_view bytes, std::string& replies) {
    for (const char byte : bytes) {
        if (quit_) {
            break;
        }
        if (byte >= '0' && byte <= '7') {
            drive_pins(byte - '0');
        } else if (byte == 'R') {
            const Board* board = cable_.board();
            replies.push_back(!reachable(board) || board->tap.tdo() ? '1' : '0');
        } else if (byte >= 'r' && byte <= 'u') {
            drive_resets(byte - 'r');
        } else if (byte == 'Q') {
            quit_ = true;
        }
        // 'B' and 'b' drive an activity LED, which this board does not have.
    }
    return !quit_;
}

void BitbangSession::drive_pins(int pins) {
    const bool tck = (pins & pin_tck) != 0;
    Board* board = cable_.board();
    if (tck && !tck_ && reachable(board)) {
        board->tap.clock((pins & pin_tms) != 0, (pins & pin_tdi) != 0);
    }
    tck_ = tck;
}

void BitbangSession::drive_resets(int resets) {
    Board* board = cable_.board();
    if ((resets & reset_trst) != 0 && board != nullptr) {
        board->tap.reset();
    }
    // The chip leaves reset when NRST is released, and starts from its vector table then.
    if (board != nullptr) {
        board->chip.drive_reset((resets & reset_srst) != 0);
    }
}

} // namespace corvane::gd32sim
