#pragma once

#include "simulator.hpp"

#include <string>
#include <string_view>

namespace corvane::gd32sim {

// Carries out one line of the control protocol a test uses to change the simulated board
// under a running debugger, and returns the one-line reply (without its newline): "ok", the
// counters, or "error " and why.
//
//   detach
//   attach [uid=HEX24] [device-id=ID] [read-protected] flash=PATH   (flash= takes the rest)
//   counters        -> page_erases=N mass_erases=N half_words=N option_erases=N
//   reset-counters
std::string run_control_command(Simulator& simulator, std::string_view line);

} // namespace corvane::gd32sim
