#include "stop_signals.hpp"

#include <stdexcept>

namespace corvane::gd32sim {
namespace {

volatile std::sig_atomic_t stop_requested = 0;

extern "C" void note_stop_request(int) {
    stop_requested = 1;
}

} // namespace

StopSignals::StopSignals() {
    sigset_t stop_set;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGTERM);
    sigaddset(&stop_set, SIGINT);
    if (sigprocmask(SIG_BLOCK, &stop_set, &wait_mask_) != 0) {
        throw std::runtime_error("cannot block stop signals");
    }
    sigdelset(&wait_mask_, SIGTERM);
    sigdelset(&wait_mask_, SIGINT);

    struct sigaction action {};
    action.sa_handler = note_stop_request;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // A debugger that vanishes mid-reply must not take the simulator down with it.
    std::signal(SIGPIPE, SIG_IGN);
}

bool StopSignals::requested() const {
    return stop_requested != 0;
}

} // namespace corvane::gd32sim
