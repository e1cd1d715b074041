#pragma once

#include "engine/stop.hpp"

namespace corvane::flash_gui {

// While it exists, Ctrl-C, a closed terminal and a termination request (SIGINT, SIGHUP,
// SIGTERM; Ctrl-C and Ctrl-Break on Windows) no longer end the program at once: they are noted,
// as a stop request to the run with the signal's number, so that a running OpenOCD can be
// stopped and waited for first. (A closed output pipe never ends
// the program: main ignores SIGPIPE for the whole run.)
class StopSignals {
public:
    explicit StopSignals(engine::StopSource& stop);
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
};

} // namespace corvane::flash_gui
