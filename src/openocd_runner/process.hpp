#pragma once

#include "common/error.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::openocd_runner {

// The platform's child process, behind one small seam (process_posix.cpp, process_win32.cpp).
// A child is started with stdout and stderr merged into one pipe and no console window, and
// inherits nothing of ours beyond its standard streams.
class ChildProcess {
public:
    // Throws SpawnError with the system's message when the program cannot be started (missing,
    // not executable, not a program).
    static std::unique_ptr<ChildProcess> spawn(const std::vector<std::string>& args);
    virtual ~ChildProcess() = default;

    // Reads merged output; 0 at its end, -1 on an error.
    virtual std::ptrdiff_t read(char* buffer, std::size_t size) = 0;
    // Waits for the exit and reaps the child; returns its status.
    virtual int wait() = 0;
    // Ends the child: asks first (SIGTERM on POSIX), and on POSIX kills it when it has not gone
    // after a moment. Does nothing once the child has exited, even before wait() has reaped it,
    // and then returns false: the stop came too late to change anything. True when the stop
    // reached a child that was still running (or one already being stopped). Safe from another
    // thread.
    virtual bool terminate() = 0;
};

// A program that could not be started; the message is the system's.
class SpawnError : public Error {
public:
    explicit SpawnError(const std::string& message) : Error(message, Cause::openocd_missing) {}
};

struct CapturedOutput {
    std::string out;
    std::string err;
    int status = 0;
};

// run_captured keeps at most this much of each stream (a version query needs one line); the
// rest is read and dropped, so a program that floods its output neither blocks nor takes all
// memory.
inline constexpr std::size_t MAX_CAPTURED_BYTES = 64 * 1024;

inline void append_captured(std::string& into, const char* data, std::size_t size) {
    into.append(data,
                std::min(size, MAX_CAPTURED_BYTES - std::min(into.size(), MAX_CAPTURED_BYTES)));
}

// Runs a program to its end with stdout and stderr apart; no value when it cannot start or
// does not end within the time-out (it is then killed).
std::optional<CapturedOutput> run_captured(const std::vector<std::string>& args,
                                           std::chrono::milliseconds timeout);

} // namespace corvane::openocd_runner
