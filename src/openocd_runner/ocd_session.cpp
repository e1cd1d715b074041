#include "openocd_runner/ocd_session.hpp"

#include "common/error.hpp"
#include "openocd_runner/ocd_process.hpp"
#include "openocd_runner/process.hpp"
#include "openocd_runner/process_status.hpp"

#include <algorithm>
#include <charconv>

namespace corvane::openocd_runner {

namespace {

using Clock = std::chrono::steady_clock;

// How often a waiting call looks at its stop and its deadline.
constexpr auto WAIT_STEP = std::chrono::milliseconds(20);

constexpr char END_OF_MESSAGE = '\x1a';
constexpr std::string_view LISTENING = "Listening on port ";
constexpr std::string_view FOR_TCL = " for tcl connections";
// What OpenOCD prints for Corvane's own requests: never passed on.
constexpr std::string_view FAILED_MARK = "corvane-request-failed";
constexpr std::string_view SYNC_MARK = "corvane-sync-";

std::optional<int> tcl_port_of(std::string_view line) {
    const std::size_t at = line.find(LISTENING);
    if (at == std::string_view::npos || !line.ends_with(FOR_TCL))
        return std::nullopt;
    const std::string_view digits =
        line.substr(at + LISTENING.size(), line.size() - FOR_TCL.size() - at - LISTENING.size());
    int port = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return port;
}

} // namespace

Script session_setup() {
    // Without polling the target between requests, as between the commands of a run with "-c":
    // a pulled board would otherwise hold OpenOCD in its attempts to connect again.
    return {"gdb_port disabled", "telnet_port disabled", "bindto 127.0.0.1", "tcl_port 0", "init",
            "poll off"};
}

Script session_script(const ProbeConfig& probe, Script script) {
    if (probe.connect_under_reset)
        script = under_reset(std::move(script));
    std::erase_if(script, [](const std::string& c) { return c == "init" || c == "shutdown"; });
    return script;
}

OcdSession::OcdSession(std::vector<std::string> cmd) : cmd_(std::move(cmd)) {}

OcdSession::~OcdSession() {
    end();
}

void OcdSession::set_sink(LineSink sink) {
    const std::lock_guard lock(sink_mutex_);
    sink_ = std::move(sink);
}

void OcdSession::take_line(std::string line) {
    {
        const std::lock_guard lock(mutex_);
        if (!port_)
            if (const std::optional<int> port = tcl_port_of(line)) {
                port_ = port;
                changed_.notify_all();
                return;
            }
        if (line == FAILED_MARK)
            return;
        if (line.starts_with(SYNC_MARK)) {
            std::uint64_t n = 0;
            const std::string_view digits = std::string_view(line).substr(SYNC_MARK.size());
            std::from_chars(digits.data(), digits.data() + digits.size(), n);
            syncs_seen_ = std::max(syncs_seen_, n);
            changed_.notify_all();
            return;
        }
    }
    const std::lock_guard lock(sink_mutex_);
    if (sink_)
        sink_(std::move(line));
}

void OcdSession::read_output() {
    read_lines(*child_, [this](std::string line) { take_line(std::move(line)); });
    const int status = child_->wait();
    const std::lock_guard lock(mutex_);
    status_ = stopped_ || timed_out_ ? STOPPED_STATUS : status;
    ended_ = true;
    changed_.notify_all();
}

bool OcdSession::open(const SessionWait& wait) {
    try {
        child_ = ChildProcess::spawn(cmd_);
    } catch (const std::exception& e) {
        take_line(std::string("启动 OpenOCD 失败: ") + e.what());
        const std::lock_guard lock(mutex_);
        ended_ = true;
        return false;
    }
    reader_ = std::thread([this] { read_output(); });
    std::unique_lock lock(mutex_);
    while (!port_ && !ended_) {
        changed_.wait_for(lock, WAIT_STEP);
        if (port_ || ended_)
            break;
        lock.unlock();
        const bool gave_up = give_up(wait);
        lock.lock();
        if (gave_up)
            return false;
    }
    if (ended_)
        return false;
    const int port = *port_;
    lock.unlock();
    if (connection_.connect(port))
        return true;
    end();
    return false;
}

bool OcdSession::give_up(const SessionWait& wait) {
    {
        const std::lock_guard lock(mutex_);
        if (ended_)
            return true;
        if (wait.stop && wait.stop())
            stopped_ = true;
        else if (wait.deadline && Clock::now() >= *wait.deadline)
            timed_out_ = true;
        else
            return false;
    }
    end();
    return true;
}

bool OcdSession::request(const std::string& text, std::string& answer, const SessionWait& wait) {
    if (!alive() || !connection_.send_all(text + END_OF_MESSAGE)) {
        end();
        return false;
    }
    char buffer[4096];
    for (;;) {
        if (const std::size_t at = pending_.find(END_OF_MESSAGE); at != std::string::npos) {
            answer = pending_.substr(0, at);
            pending_.erase(0, at + 1);
            return true;
        }
        const std::ptrdiff_t n = connection_.receive(buffer, sizeof buffer, WAIT_STEP);
        if (n < 0) {
            end();
            return false;
        }
        if (n > 0)
            pending_.append(buffer, static_cast<std::size_t>(n));
        else if (give_up(wait))
            return false;
    }
}

OcdSession::Outcome OcdSession::run(const std::string& command, const SessionWait& wait) {
    if (command.find(END_OF_MESSAGE) != std::string::npos)
        throw ArgumentError("OpenOCD 命令中不能含有控制字符 0x1A: " + command.substr(0, 80));
    // The command's result (or its error) is what OpenOCD prints for it, as for a "-c"; whether
    // it failed is asked apart, and only a failure prints (the mark, which is not passed on).
    std::string answer;
    if (!request("set corvane_rc [catch " + tcl_word(command) + " corvane_r]; set corvane_r",
                 answer, wait) ||
        !request("expr {$corvane_rc == 1 ? \"" + std::string(FAILED_MARK) + "\" : \"\"}", answer,
                 wait))
        return Outcome::ended;
    return answer.empty() ? Outcome::ok : Outcome::failed;
}

bool OcdSession::sync(const SessionWait& wait) {
    const std::uint64_t n = ++syncs_sent_;
    std::string answer;
    if (!request("echo " + std::string(SYNC_MARK) + std::to_string(n), answer, wait))
        return false;
    std::unique_lock lock(mutex_);
    while (syncs_seen_ < n && !ended_) {
        changed_.wait_for(lock, WAIT_STEP);
        lock.unlock();
        const bool gave_up = give_up(wait);
        lock.lock();
        if (gave_up)
            return false;
    }
    return syncs_seen_ >= n;
}

void OcdSession::close() {
    connection_.close();
    if (child_)
        child_->terminate();
}

void OcdSession::end() {
    close();
    if (reader_.joinable())
        reader_.join();
    const std::lock_guard lock(mutex_);
    ended_ = true;
}

bool OcdSession::alive() const {
    const std::lock_guard lock(mutex_);
    return !ended_ && port_.has_value();
}

int OcdSession::status() const {
    const std::lock_guard lock(mutex_);
    return status_;
}

bool OcdSession::stopped() const {
    const std::lock_guard lock(mutex_);
    return stopped_;
}

bool OcdSession::timed_out() const {
    const std::lock_guard lock(mutex_);
    return timed_out_;
}

} // namespace corvane::openocd_runner
