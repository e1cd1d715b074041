#include "cmsis_dap_session.hpp"

#include <iostream>

namespace corvane::gd32sim {
namespace {

constexpr std::uint32_t header_signature = 0x0050'4144; // "DAP\0"
constexpr std::size_t header_bytes = 8;
constexpr std::uint8_t packet_request = 0x01;
constexpr std::uint8_t packet_response = 0x02;

enum Command : std::uint8_t {
    info = 0x00,
    host_status = 0x01,
    connect = 0x02,
    disconnect = 0x03,
    transfer_configure = 0x04,
    transfer = 0x05,
    transfer_block = 0x06,
    transfer_abort = 0x07,
    write_abort = 0x08,
    delay = 0x09,
    reset_target = 0x0A,
    swj_pins = 0x10,
    swj_clock = 0x11,
    swj_sequence = 0x12,
    swd_configure = 0x13,
};

constexpr std::uint8_t status_ok = 0x00;
constexpr std::uint8_t invalid_command = 0xFF;
constexpr std::uint8_t port_default = 0;
constexpr std::uint8_t port_swd = 1;
constexpr std::uint8_t capabilities_swd = 0x01;

constexpr std::uint8_t request_access_port = 1u << 0;
constexpr std::uint8_t request_read = 1u << 1;
constexpr std::uint8_t request_address_mask = 0x0C;
constexpr std::uint8_t request_match_value = 1u << 4;
constexpr std::uint8_t request_match_mask = 1u << 5;
constexpr std::uint8_t response_value_mismatch = 1u << 4;

constexpr std::uint8_t pin_nreset = 1u << 7;
// SWD needs at least 50 clocks with SWDIO high to reset the line.
constexpr unsigned line_reset_ones = 50;

// Little-endian fields from a command, with a flag for a command cut short.
class Fields {
public:
    explicit Fields(std::string_view bytes) : bytes_(bytes) {}

    std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)); }
    std::uint16_t u16() { return static_cast<std::uint16_t>(take(2)); }
    std::uint32_t u32() { return take(4); }
    bool complete() const { return complete_; }

private:
    std::uint32_t take(std::size_t count) {
        if (position_ + count > bytes_.size()) {
            complete_ = false;
            position_ = bytes_.size();
            return 0;
        }
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            value |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes_[position_ + i]))
                     << (8 * i);
        }
        position_ += count;
        return value;
    }

    std::string_view bytes_;
    std::size_t position_ = 0;
    bool complete_ = true;
};

void put_u16(std::string& out, std::uint16_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>(value >> 8));
}

void put_u32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

std::string reply(std::uint8_t command, std::uint8_t status) {
    return {static_cast<char>(command), static_cast<char>(status)};
}

// A DAP_Info string item: its length, NUL included, then the text.
std::string info_string(std::string_view text) {
    std::string out(1, static_cast<char>(text.size() + 1));
    out += text;
    out.push_back('\0');
    return out;
}

std::string info_item(std::uint8_t id) {
    switch (id) {
    case 0x01:
        return info_string("gd32sim");
    case 0x02:
        return info_string("gd32sim CMSIS-DAP");
    case 0x03:
        return info_string("GD32SIM0001");
    case 0x04:
        return info_string("2.1.0");
    case 0xF0:
        return {1, static_cast<char>(capabilities_swd)};
    case 0xFE:
        return {1, 1}; // one packet in flight at a time
    case 0xFF: {
        std::string out(1, 2);
        put_u16(out, CmsisDapSession::packet_bytes);
        return out;
    }
    default:
        return std::string(1, '\0'); // not provided
    }
}

// Whether a DAP_Transfer command holds every request and data word its count announces, so
// that a truncated command does nothing at all.
bool transfer_complete(std::string_view command) {
    if (command.size() < 3) {
        return false;
    }
    std::size_t at = 3;
    for (unsigned i = 0; i < static_cast<std::uint8_t>(command[2]); ++i) {
        if (at >= command.size()) {
            return false;
        }
        const auto request = static_cast<std::uint8_t>(command[at++]);
        const bool carries_word =
            (request & request_read) == 0 || (request & request_match_value) != 0;
        at += carries_word ? 4 : 0;
    }
    return at <= command.size();
}

std::string frame(std::string_view payload) {
    std::string out;
    put_u32(out, header_signature);
    put_u16(out, static_cast<std::uint16_t>(payload.size()));
    out.push_back(static_cast<char>(packet_response));
    out.push_back('\0');
    out += payload;
    return out;
}

} // namespace

bool CmsisDapSession::feed(std::string_view bytes, std::string& replies) {
    pending_ += bytes;
    while (pending_.size() >= header_bytes) {
        Fields header(pending_);
        const std::uint32_t signature = header.u32();
        const std::uint16_t length = header.u16();
        const std::uint8_t type = header.u8();
        if (signature != header_signature || type != packet_request || length > packet_bytes) {
            std::cerr << "gd32sim: not a CMSIS-DAP request packet, closing the connection\n";
            return false;
        }
        if (pending_.size() < header_bytes + length) {
            break;
        }
        const std::string response =
            execute(std::string_view(pending_).substr(header_bytes, length));
        // DAP_TransferAbort is the one command without a response.
        if (!response.empty()) {
            replies += frame(response);
        }
        pending_.erase(0, header_bytes + length);
    }
    return true;
}

std::string CmsisDapSession::execute(std::string_view command) {
    if (command.empty()) {
        return std::string(1, static_cast<char>(invalid_command));
    }
    const auto id = static_cast<std::uint8_t>(command[0]);
    switch (id) {
    case Command::info:
        return info(command);
    case Command::connect: {
        const auto port = command.size() > 1 ? static_cast<std::uint8_t>(command[1]) : 0;
        const bool swd = port == port_default || port == port_swd;
        return reply(id, swd ? port_swd : 0);
    }
    case Command::transfer_configure:
        if (command.size() >= 6) {
            match_retries_ = Fields(command.substr(4)).u16();
        }
        return reply(id, status_ok);
    case Command::transfer:
        return transfer(command);
    case Command::transfer_block:
        return transfer_block(command);
    case Command::transfer_abort:
        return {};
    case Command::write_abort:
        return write_abort(command);
    case Command::reset_target:
        // No device-specific reset sequence: "execute" stays 0 and the debugger resets the
        // chip its own way.
        return reply(id, status_ok) + '\0';
    case Command::swj_pins:
        return swj_pins(command);
    case Command::swj_sequence:
        return swj_sequence(command);
    case Command::host_status:
    case Command::disconnect:
    case Command::delay:
    case Command::swj_clock:
    case Command::swd_configure:
        return reply(id, status_ok);
    default:
        return std::string(1, static_cast<char>(invalid_command));
    }
}

std::string CmsisDapSession::info(std::string_view command) const {
    const auto id = command.size() > 1 ? static_cast<std::uint8_t>(command[1]) : 0;
    return std::string(1, static_cast<char>(Command::info)) + info_item(id);
}

SwdRead CmsisDapSession::swd_read(bool access_port, std::uint32_t address) {
    Board* board = reachable_board();
    if (board == nullptr) {
        return {SwdAck::NoResponse, 0};
    }
    return board->sw_dp.read(access_port, address);
}

// Firmware that took the pins answers no packet, as no board does.
Board* CmsisDapSession::reachable_board() const {
    Board* board = cable_.board();
    return board != nullptr && board->chip.debug_pins_free() ? board : nullptr;
}

SwdAck CmsisDapSession::swd_write(bool access_port, std::uint32_t address, std::uint32_t value) {
    Board* board = reachable_board();
    if (board == nullptr) {
        return SwdAck::NoResponse;
    }
    return board->sw_dp.write(access_port, address, value);
}

// DAP_Transfer: up to 255 register accesses, stopping at the first that is not acknowledged
// OK. The response carries how many completed, the last acknowledgement and the data read.
std::string CmsisDapSession::transfer(std::string_view command) {
    if (!transfer_complete(command)) {
        return std::string(1, static_cast<char>(invalid_command));
    }
    Fields fields(command.substr(1));
    fields.u8(); // DAP index: there is one DAP
    const std::uint8_t count = fields.u8();
    std::string data;
    std::uint8_t done = 0;
    std::uint8_t response = static_cast<std::uint8_t>(SwdAck::Ok);
    for (; done < count; ++done) {
        const std::uint8_t request = fields.u8();
        const bool access_port = (request & request_access_port) != 0;
        const std::uint32_t address = request & request_address_mask;
        SwdAck ack = SwdAck::Ok;
        if ((request & request_read) == 0) {
            const std::uint32_t value = fields.u32();
            if ((request & request_match_mask) != 0) {
                match_mask_ = value;
            } else {
                ack = swd_write(access_port, address, value);
            }
        } else if ((request & request_match_value) != 0) {
            const std::uint32_t expected = fields.u32();
            SwdRead read{};
            unsigned tries = 0;
            do {
                read = swd_read(access_port, address);
            } while (read.ack == SwdAck::Ok && (read.data & match_mask_) != expected &&
                     tries++ < match_retries_);
            ack = read.ack;
            if (ack == SwdAck::Ok && (read.data & match_mask_) != expected) {
                response = static_cast<std::uint8_t>(ack) | response_value_mismatch;
                break;
            }
        } else {
            const SwdRead read = swd_read(access_port, address);
            ack = read.ack;
            if (ack == SwdAck::Ok) {
                put_u32(data, read.data);
            }
        }
        response = static_cast<std::uint8_t>(ack);
        if (ack != SwdAck::Ok) {
            break;
        }
    }
    return std::string{static_cast<char>(Command::transfer), static_cast<char>(done),
                       static_cast<char>(response)} +
           data;
}

// DAP_TransferBlock: one register read or written many times, for memory behind DRW.
std::string CmsisDapSession::transfer_block(std::string_view command) {
    Fields fields(command.substr(1));
    fields.u8(); // DAP index
    const std::uint16_t count = fields.u16();
    const std::uint8_t request = fields.u8();
    const bool access_port = (request & request_access_port) != 0;
    const bool read = (request & request_read) != 0;
    const std::uint32_t address = request & request_address_mask;
    // Reads must fit the response packet, writes must all be there before any is done.
    const std::size_t words = 4u * count;
    const bool fits = read ? 4 + words <= packet_bytes : command.size() == 5 + words;
    if (!fields.complete() || !fits) {
        return std::string(1, static_cast<char>(invalid_command));
    }
    std::string data;
    std::uint16_t done = 0;
    SwdAck ack = SwdAck::Ok;
    for (; done < count && ack == SwdAck::Ok; ++done) {
        if (read) {
            const SwdRead result = swd_read(access_port, address);
            ack = result.ack;
            if (ack == SwdAck::Ok) {
                put_u32(data, result.data);
            }
        } else {
            ack = swd_write(access_port, address, fields.u32());
        }
        if (ack != SwdAck::Ok) {
            break;
        }
    }
    std::string out(1, static_cast<char>(Command::transfer_block));
    put_u16(out, done);
    out.push_back(static_cast<char>(ack));
    return out + data;
}

std::string CmsisDapSession::write_abort(std::string_view command) {
    Fields fields(command.substr(1));
    fields.u8(); // DAP index
    const std::uint32_t value = fields.u32();
    if (!fields.complete()) {
        return std::string(1, static_cast<char>(invalid_command));
    }
    swd_write(false, DebugPort::reg_dpidr, value);
    return reply(Command::write_abort, status_ok);
}

// DAP_SWJ_Pins: only nRESET reaches the chip; releasing it restarts the chip.
std::string CmsisDapSession::swj_pins(std::string_view command) {
    Fields fields(command.substr(1));
    const std::uint8_t value = fields.u8();
    const std::uint8_t select = fields.u8();
    pins_ = static_cast<std::uint8_t>((pins_ & ~select) | (value & select));
    if (Board* board = cable_.board(); board != nullptr && (select & pin_nreset) != 0) {
        board->chip.drive_reset((pins_ & pin_nreset) == 0);
    }
    return reply(Command::swj_pins, pins_);
}

// DAP_SWJ_Sequence: bits clocked out on SWDIO, least significant first. A long enough run of
// ones resets the SWD line.
std::string CmsisDapSession::swj_sequence(std::string_view command) {
    Fields fields(command.substr(1));
    const std::uint8_t count_field = fields.u8();
    const unsigned count = count_field == 0 ? 256 : count_field;
    unsigned ones = 0;
    std::uint8_t byte = 0;
    for (unsigned bit = 0; bit < count; ++bit) {
        if (bit % 8 == 0) {
            byte = fields.u8();
        }
        if (((byte >> (bit % 8)) & 1u) != 0) {
            if (++ones == line_reset_ones && reachable_board() != nullptr) {
                reachable_board()->sw_dp.line_reset();
            }
        } else {
            ones = 0;
        }
    }
    if (!fields.complete()) {
        return std::string(1, static_cast<char>(invalid_command));
    }
    return reply(Command::swj_sequence, status_ok);
}

} // namespace corvane::gd32sim
