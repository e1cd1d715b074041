#pragma once

#include "simulator.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::gd32sim {

struct Options {
    std::uint16_t port = 0;
    // The control port for tests, when one is wanted; 0 picks a free one.
    std::optional<std::uint16_t> control_port;
    SimulatorOptions simulator;
    bool show_help = false;
};

// A decimal or 0x-prefixed hexadecimal number up to `max`. Throws std::invalid_argument naming
// `option` otherwise.
std::uint64_t parse_number(std::string_view option, std::string_view text, std::uint64_t max);

// Parses the command line (without the program name). Throws std::invalid_argument with a
// message meant for the user.
Options parse_options(std::span<const char* const> args);

std::string usage(const std::string& program);

} // namespace corvane::gd32sim
