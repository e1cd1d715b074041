#pragma once

#include "board.hpp"
#include "session.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::gd32sim {

// A CMSIS-DAP probe with SWD, reached over TCP the way OpenOCD's cmsis-dap "tcp" backend
// frames it: every command and response is one packet behind an 8-byte header ("DAP\0"
// signature, payload length, packet type, a reserved byte; little-endian). The commands are
// Arm's CMSIS-DAP protocol; those for JTAG, SWO and UART are answered as not implemented.
class CmsisDapSession final : public Session {
public:
    // The largest payload a packet carries either way, as DAP_Info reports it.
    static constexpr std::uint16_t packet_bytes = 1024;

    explicit CmsisDapSession(const Cable& cable) : cable_(cable) {}

    bool feed(std::string_view bytes, std::string& replies) override;

private:
    std::string execute(std::string_view command);
    std::string info(std::string_view command) const;
    std::string transfer(std::string_view command);
    std::string transfer_block(std::string_view command);
    std::string swj_pins(std::string_view command);
    std::string swj_sequence(std::string_view command);
    std::string write_abort(std::string_view command);

    // One SWD packet on the wire, or none when no target is there to answer.
    SwdRead swd_read(bool access_port, std::uint32_t address);
    SwdAck swd_write(bool access_port, std::uint32_t address, std::uint32_t value);
    Board* reachable_board() const;

    const Cable& cable_;
    std::string pending_;
    std::uint8_t pins_ = 0xFF;
    std::uint16_t match_retries_ = 0;
    std::uint32_t match_mask_ = 0xFFFF'FFFF;
};

} // namespace corvane::gd32sim
