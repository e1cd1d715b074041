#pragma once

#include "engine/run.hpp"

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace corvane::app_gui {

// ("log", line), ("progress", the progress line with its percent) or ("done", the operation's
// result).
struct LogMessage {
    enum class Kind { Log, Progress, Done };
    Kind kind = Kind::Log;
    std::string text; // the line
    std::shared_ptr<const engine::OperationResult> result;
    int percent = 0;

    static LogMessage log(std::string line) { return {Kind::Log, std::move(line), {}, 0}; }
    static LogMessage progress(int percent, std::string line) {
        return {Kind::Progress, std::move(line), {}, percent};
    }
    static LogMessage done(engine::OperationResult result) {
        return {
            Kind::Done, {}, std::make_shared<const engine::OperationResult>(std::move(result)), 0};
    }
};

// Between a job's worker thread, which only puts, and the window's thread, which only takes.
// Held through shared_ptr: a worker may still put after the window has gone.
class LogQueue {
public:
    void put(LogMessage m) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(m));
    }

    // Everything queued at this moment; what arrives meanwhile waits for the next call, so a
    // flooding child cannot keep the caller here.
    std::deque<LogMessage> take_all() {
        std::deque<LogMessage> out;
        std::lock_guard lock(mutex_);
        out.swap(items_);
        return out;
    }

    // Whether a job's end is queued, not yet taken.
    bool holds_done() const {
        std::lock_guard lock(mutex_);
        for (const LogMessage& m : items_)
            if (m.kind == LogMessage::Kind::Done)
                return true;
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::deque<LogMessage> items_;
};

} // namespace corvane::app_gui
