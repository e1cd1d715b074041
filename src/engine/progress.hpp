#pragma once

#include "engine/observer.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::engine {

// A phase as scripts read it in JSON ("program"); empty for the phases no progress names.
std::string_view phase_name(Phase phase);
// A phase as people read it ("编程").
std::string_view phase_title(Phase phase);

// Turns a run's progress events into the line both front ends show, with the rate and the time
// left of the phase: "编程  45%  38.2 KiB/s  剩余 1 s". Phases may take turns (erase and
// program a block at a time): each is timed by the intervals that ended in one of its own
// events, so the run's first line has no rate yet.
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
    std::map<Phase, double> seconds_; // spent in each phase so far
    std::optional<Clock::time_point> last_event_;
};

} // namespace corvane::engine
