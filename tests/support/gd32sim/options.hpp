#pragma once

#include "simulator.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace corvane::gd32sim {

struct Options {
    std::uint16_t port = 0;
    SimulatorOptions simulator;
    bool show_help = false;
};

// Parses the command line (without the program name). Throws std::invalid_argument with a
// message meant for the user.
Options parse_options(std::span<const char* const> args);

std::string usage(const std::string& program);

} // namespace corvane::gd32sim
