#pragma once

#include <atomic>
#include <memory>

namespace corvane::engine {

// A request to stop a run, made from anywhere: the window's stop button or closing, or the
// command line's stop signals (from a signal handler: request only stores into a lock-free
// atomic). The signal number makes a stopped command line exit as a shell would tell it.
class StopSource {
public:
    // signal: the stop signal that asked, 0 for a stop without one.
    void request(int signal = 0) noexcept {
        int none = NOT_REQUESTED;
        state_->compare_exchange_strong(none, signal);
    }
    class Token {
    public:
        bool requested() const noexcept { return state_->load() != NOT_REQUESTED; }
        // The signal of the stop request, or 0.
        int signal() const noexcept {
            const int state = state_->load();
            return state == NOT_REQUESTED ? 0 : state;
        }

    private:
        friend class StopSource;
        explicit Token(std::shared_ptr<const std::atomic<int>> state) : state_(std::move(state)) {}
        std::shared_ptr<const std::atomic<int>> state_;
    };
    // Held by the run; valid after the source has gone.
    Token token() const { return Token(state_); }

private:
    static constexpr int NOT_REQUESTED = -1;
    std::shared_ptr<std::atomic<int>> state_ = std::make_shared<std::atomic<int>>(NOT_REQUESTED);
    static_assert(std::atomic<int>::is_always_lock_free);
};

using StopToken = StopSource::Token;

} // namespace corvane::engine
