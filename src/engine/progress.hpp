#pragma once

#include "engine/observer.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::engine {

// A phase as scripts read it in JSON ("program"); empty for the phases no progress names.
std::string_view phase_name(Phase phase);
// A phase as people read it ("编程").
std::string_view phase_title(Phase phase);

// Turns a run's progress events into the line both front ends show, with the rate and the time
// left of the phase: "编程  45%  38.2 KiB/s  剩余 1 s". A phase is timed from the event before
// its first one (the end of the phase before it), so its first line has no rate yet.
class ProgressMeter {
public:
    using Clock = std::chrono::steady_clock;

    struct Reading {
        int percent = 0;
        std::optional<double> kib_per_second;
        std::optional<double> seconds_left;
        std::string text;
    };

    Reading see(const Progress& progress, Clock::time_point now);

private:
    Phase phase_ = Phase::done;
    std::optional<Clock::time_point> phase_start_, last_event_;
};

} // namespace corvane::engine
