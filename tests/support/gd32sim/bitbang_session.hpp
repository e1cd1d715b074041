#pragma once

#include "board.hpp"
#include "session.hpp"

#include <string>
#include <string_view>

namespace corvane::gd32sim {

// Decodes the remote_bitbang byte stream of one debugger connection into TAP clocks, TDO
// samples and reset-pin changes. Without a board on the cable TDO floats high.
class BitbangSession final : public Session {
public:
    explicit BitbangSession(const Cable& cable) : cable_(cable) {}

    // Appends a '0' or '1' to `replies` for every sample request, in order. Returns false once
    // the client has said it is quitting; later bytes are ignored.
    bool feed(std::string_view bytes, std::string& replies) override;

private:
    void drive_pins(int pins);
    void drive_resets(int resets);

    const Cable& cable_;
    bool tck_ = false;
    bool quit_ = false;
};

} // namespace corvane::gd32sim
