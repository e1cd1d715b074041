#pragma once

namespace corvane::flash_gui {

// While it exists, Ctrl-C, a closed terminal and a termination request (SIGINT, SIGHUP,
// SIGTERM; Ctrl-C and Ctrl-Break on Windows) no longer end the program at once: they are noted,
// so that a running OpenOCD can be stopped and waited for first. (A closed output pipe never ends
// the program: main ignores SIGPIPE for the whole run.)
class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // The signal number of the first stop request, or 0.
    int received() const;
};

} // namespace corvane::flash_gui
