#include "engine/progress.hpp"

#include <fmt/format.h>

#include <cmath>

namespace corvane::engine {

std::string_view phase_name(Phase phase) {
    switch (phase) {
    case Phase::erasing:
        return "erase";
    case Phase::programming:
        return "program";
    case Phase::verifying:
        return "verify";
    case Phase::comparing:
        return "compare";
    case Phase::blank_checking:
        return "blank_check";
    case Phase::sending:
        return "send";
    case Phase::connecting:
    case Phase::reading:
    case Phase::done:
        break;
    }
    return {};
}

std::string_view phase_title(Phase phase) {
    switch (phase) {
    case Phase::connecting:
        return "连接";
    case Phase::erasing:
        return "擦除";
    case Phase::programming:
        return "编程";
    case Phase::verifying:
        return "校验";
    case Phase::reading:
        return "读取";
    case Phase::comparing:
        return "比对";
    case Phase::blank_checking:
        return "查空";
    case Phase::sending:
        return "发送";
    case Phase::done:
        break;
    }
    return "完成";
}

ProgressMeter::Reading ProgressMeter::see(const Progress& p, Clock::time_point now) {
    double& seconds = seconds_[p.phase];
    if (last_event_)
        seconds += std::chrono::duration<double>(now - *last_event_).count();
    last_event_ = now;
    Reading r;
    r.percent = p.total > 0 ? static_cast<int>(p.done * 100 / p.total) : 100;
    r.text = fmt::format("{}  {:3}%", phase_title(p.phase), r.percent);
    if (seconds <= 0 || p.done <= 0)
        return r;
    const double rate = static_cast<double>(p.done) / seconds; // bytes per second
    r.kib_per_second = rate / 1024;
    r.seconds_left = static_cast<double>(p.total - p.done) / rate;
    r.text += fmt::format("  {:.1f} KiB/s", *r.kib_per_second);
    // A phase that has done its part is followed by the next one, or the end of the run: no
    // time left to count down there.
    if (p.done < p.total)
        r.text += fmt::format("  剩余 {} s", static_cast<long long>(std::ceil(*r.seconds_left)));
    return r;
}

} // namespace corvane::engine
