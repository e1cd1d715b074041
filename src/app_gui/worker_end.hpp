#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace corvane::app_gui {

// How long closing waits for a stopped OpenOCD to go, so that it never outlives the window
// holding the probe.
inline constexpr auto STOP_WAIT = std::chrono::seconds(3);

// The end of a run on a worker thread, which closing the window waits for.
class WorkerEnd {
public:
    void end() {
        const std::lock_guard lock(mutex_);
        ended_ = true;
        cv_.notify_all();
    }
    bool wait_for(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [this] { return ended_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool ended_ = false;
};

} // namespace corvane::app_gui
