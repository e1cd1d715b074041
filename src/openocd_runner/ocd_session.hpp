#pragma once

#include "openocd_runner/commands.hpp"
#include "openocd_runner/loopback.hpp"
#include "openocd_runner/probe_config.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::openocd_runner {

class ChildProcess;

// The commands that keep an OpenOCD open for requests: no GDB or telnet server, the Tcl server
// on a port the system picks, on the loopback interface only, then init. The port and not
// "tcl_port pipe" (OpenOCD's stdin and stdout): both work on Linux, but on Windows OpenOCD waits
// for its connections with select(), which takes sockets only.
Script session_setup();
// An operation script as a session runs it: OpenOCD is initialised already (a probe connecting
// under reset gets its "reset halt" all the same) and stays open after it.
Script session_script(const ProbeConfig& probe, Script script);

// How long a session's call may wait, and what ends the wait early.
struct SessionWait {
    std::function<bool()> stop;                                    // none: no stop
    std::optional<std::chrono::steady_clock::time_point> deadline; // none: no time-out
};

// One OpenOCD kept running for a probe, asked one command at a time over its Tcl server (each
// request and each answer ends with 0x1a). OpenOCD's output (its log, and each command's result
// as a run with "-c" prints it) reaches the line sink, in order; Corvane's own requests never
// show there. A request that times out or is stopped ends the session: OpenOCD is ended and
// waited for. OpenOCD is tied to the thread that opens the session (it dies with it, even when
// Corvane is killed), so that thread must outlive the session's use.
class OcdSession {
public:
    using LineSink = std::function<void(std::string)>;
    enum class Outcome { ok, failed, ended };

    explicit OcdSession(std::vector<std::string> cmd);
    ~OcdSession();
    OcdSession(const OcdSession&) = delete;
    OcdSession& operator=(const OcdSession&) = delete;

    // Where OpenOCD's lines go from now on; returns once a line being passed on has been.
    void set_sink(LineSink sink);
    // Starts OpenOCD and waits until its Tcl server takes requests. False when OpenOCD ended
    // first (it could not start, or init failed: its lines told why) or the wait ended.
    bool open(const SessionWait& wait);
    // Runs one command: ok, failed as it would have failed a "-c" run (OpenOCD printed why),
    // or ended (OpenOCD is gone, or the wait ended and OpenOCD with it).
    Outcome run(const std::string& command, const SessionWait& wait);
    // Returns once every line OpenOCD printed before now has reached the sink.
    bool sync(const SessionWait& wait);
    // Asks OpenOCD to end and returns at once; end() or the destructor waits for it.
    void close();
    // Ends OpenOCD and waits for it.
    void end();

    bool alive() const;
    // OpenOCD's exit status once it has ended (STOPPED_STATUS for one Corvane ended), else -1.
    int status() const;
    // The session ended because its wait was stopped or ran out.
    bool stopped() const;
    bool timed_out() const;
    const std::vector<std::string>& cmd() const { return cmd_; }

private:
    void read_output();
    void take_line(std::string line);
    bool request(const std::string& text, std::string& answer, const SessionWait& wait);
    // Ends OpenOCD because the wait ended; true when it did.
    bool give_up(const SessionWait& wait);

    std::vector<std::string> cmd_;
    std::unique_ptr<ChildProcess> child_;
    std::thread reader_;
    LoopbackConnection connection_;
    std::string pending_; // answer bytes after the last 0x1a

    std::mutex sink_mutex_; // held while a line is passed on
    LineSink sink_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<int> port_;
    std::uint64_t syncs_seen_ = 0, syncs_sent_ = 0;
    bool ended_ = false, stopped_ = false, timed_out_ = false;
    int status_ = -1;
};

} // namespace corvane::openocd_runner
