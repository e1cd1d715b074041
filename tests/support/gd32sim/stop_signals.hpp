#pragma once

#include <csignal>

namespace corvane::gd32sim {

// SIGTERM and SIGINT ask the simulator to finish the flash file and exit. The signals stay
// blocked except while the process waits for a socket, so a request is never lost between
// checking for it and going to sleep.
class StopSignals {
public:
    StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    bool requested() const;
    // The signal mask to wait with: the normal one, with the stop signals deliverable.
    const sigset_t* wait_mask() const { return &wait_mask_; }

private:
    sigset_t wait_mask_{};
};

} // namespace corvane::gd32sim
