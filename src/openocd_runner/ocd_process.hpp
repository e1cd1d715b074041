#pragma once

#include "openocd_runner/process_status.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::openocd_runner {

// Turns OpenOCD's raw output into the lines users see: split at LF, CR or CR LF (also across
// reads), colour codes removed, invalid UTF-8 replaced by U+FFFD, blank lines dropped.
class LineSplitter {
public:
    // A longer run of output without a line end is delivered in pieces of this size.
    static constexpr std::size_t MAX_LINE_BYTES = 64 * 1024;

    using Sink = std::function<void(std::string)>;
    explicit LineSplitter(Sink sink) : sink_(std::move(sink)) {}
    void feed(std::string_view bytes);
    void finish(); // the last line when the output did not end with a line end

private:
    void deliver(std::string_view raw);
    Sink sink_;
    std::string partial_;
    bool after_cr_ = false;
};

std::string clean_line(std::string_view raw);

class ChildProcess;
// Hands each line of the child's output to the sink until the output ends; the child is not
// waited for.
void read_lines(ChildProcess& child, LineSplitter::Sink sink);

// One OpenOCD run on a worker thread. Callbacks run on the worker; done runs exactly once,
// after the last line. The worker owns what it uses, so it may outlive this object and never
// keeps the program alive.
class OcdProcess {
public:
    // Lines are handed over by value so a consumer can keep them without a copy.
    using LineCallback = std::function<void(std::string)>;
    using DoneCallback = std::function<void(int)>;

    OcdProcess(std::vector<std::string> cmd, LineCallback on_line, DoneCallback on_done);
    ~OcdProcess();
    OcdProcess(const OcdProcess&) = delete;
    OcdProcess& operator=(const OcdProcess&) = delete;

    void start();
    // Stops the child: at once if it runs, as soon as it runs if it is being started. No effect
    // before start() or once the child has exited, even while its last lines are still being
    // passed on. A stopped job reports STOPPED_STATUS.
    void terminate();
    // Whether a terminate() took effect: it came before the child had exited on its own.
    bool stopped() const;
    bool running() const;
    // True once done has been called (the worker may still be returning).
    bool wait_for(std::chrono::milliseconds timeout) const;
    int status() const; // the reported status once finished, else -1
    const std::vector<std::string>& cmd() const { return cmd_; }

    struct SyncResult {
        int status = -1;
        std::vector<std::string> lines;
    };
    // Runs to the end on a worker and waits for it. With on_line, each line is handed over as
    // it arrives instead of being kept in lines.
    static SyncResult run_sync(const std::vector<std::string>& cmd, LineCallback on_line = {});

    struct Shared;

private:
    std::vector<std::string> cmd_;
    std::shared_ptr<Shared> shared_;
    bool started_ = false; // guarded by the shared mutex
};

} // namespace corvane::openocd_runner
