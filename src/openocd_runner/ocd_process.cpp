#include "openocd_runner/ocd_process.hpp"

#include "common/text.hpp"
#include "openocd_runner/process.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace corvane::openocd_runner {

namespace {

bool is_blank(std::string_view s) {
    return s.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos;
}

// Drops ESC [ digits-and-semicolons letter: the colour and cursor codes OpenOCD may print.
std::string strip_control_sequences(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
            std::size_t j = i + 2;
            while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';'))
                ++j;
            const char c = j < s.size() ? s[j] : '\0';
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
                i = j;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// Where to cut text at or before limit without splitting a UTF-8 character.
std::size_t utf8_boundary(std::string_view s, std::size_t limit) {
    std::size_t cut = limit;
    while (cut > limit - 3 && cut < s.size() && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80)
        --cut;
    return cut;
}

} // namespace

std::string clean_line(std::string_view raw) {
    // Most lines are plain ASCII without escape codes: one copy and no second pass for them.
    bool ascii = true, escapes = false;
    for (char c : raw) {
        ascii &= static_cast<unsigned char>(c) < 0x80;
        escapes |= c == '\x1b';
    }
    if (ascii)
        return escapes ? strip_control_sequences(raw) : std::string(raw);
    return strip_control_sequences(sanitize_utf8(raw));
}

void LineSplitter::deliver(std::string_view raw) {
    std::string line = clean_line(raw);
    if (!is_blank(line))
        sink_(std::move(line));
}

void LineSplitter::feed(std::string_view bytes) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c != '\n' && c != '\r') {
            after_cr_ = false;
            continue;
        }
        // The LF of a CR LF pair split across two reads ends nothing new.
        const bool lf_after_cr = c == '\n' && after_cr_;
        after_cr_ = c == '\r';
        if (lf_after_cr && i == start && partial_.empty()) {
            start = i + 1;
            continue;
        }
        if (partial_.empty()) {
            deliver(bytes.substr(start, i - start));
        } else {
            partial_.append(bytes.substr(start, i - start));
            deliver(partial_);
            partial_.clear();
        }
        start = i + 1;
    }
    partial_.append(bytes.substr(start));
    // Output without line ends is still shown, a piece at a time, and never held whole.
    while (partial_.size() >= MAX_LINE_BYTES) {
        const std::size_t cut = utf8_boundary(partial_, MAX_LINE_BYTES);
        deliver(std::string_view(partial_).substr(0, cut));
        partial_.erase(0, cut);
    }
}

void LineSplitter::finish() {
    if (!partial_.empty())
        deliver(partial_);
    partial_.clear();
    after_cr_ = false;
}

void read_lines(ChildProcess& child, LineSplitter::Sink sink) {
    LineSplitter splitter(std::move(sink));
    char buffer[65536];
    for (;;) {
        const std::ptrdiff_t n = child.read(buffer, sizeof buffer);
        if (n <= 0)
            break;
        splitter.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    splitter.finish();
}

struct OcdProcess::Shared {
    LineCallback on_line;
    DoneCallback on_done;
    std::mutex mutex;
    std::unique_ptr<ChildProcess> child; // set while the child runs
    bool child_ended = false;            // or never started
    // A stop that took effect: it came before the child ran, or reached it while it still ran.
    bool stop_requested = false;
    std::condition_variable finished_cv;
    bool finished = false;
    int status = -1;
};

namespace {

// A run stopped by the user is never a success, even when OpenOCD finished its script before
// it honoured the stop.
int reported_status(int status, bool stopped) {
    return stopped ? STOPPED_STATUS : status;
}

int run_child(const std::shared_ptr<OcdProcess::Shared>& shared,
              const std::vector<std::string>& cmd) {
    std::unique_ptr<ChildProcess> child;
    try {
        child = ChildProcess::spawn(cmd);
    } catch (const std::exception& e) {
        shared->on_line(std::string("启动 OpenOCD 失败: ") + e.what());
        // Nothing ran, so a stop from now on stops nothing either.
        std::lock_guard lock(shared->mutex);
        shared->child_ended = true;
        shared->stop_requested = false;
        return -1;
    }
    ChildProcess* running = child.get();
    {
        std::lock_guard lock(shared->mutex);
        shared->child = std::move(child);
        if (shared->stop_requested)
            shared->child->terminate();
    }
    read_lines(*running, [&](std::string line) { shared->on_line(std::move(line)); });
    const int status = running->wait();
    std::lock_guard lock(shared->mutex);
    shared->child.reset();
    shared->child_ended = true;
    return reported_status(status, shared->stop_requested);
}

} // namespace

OcdProcess::OcdProcess(std::vector<std::string> cmd, LineCallback on_line, DoneCallback on_done)
    : cmd_(std::move(cmd)), shared_(std::make_shared<Shared>()) {
    // Either callback may be left out; the job is the same without it.
    shared_->on_line = on_line ? std::move(on_line) : [](std::string) {};
    shared_->on_done = on_done ? std::move(on_done) : [](int) {};
}

OcdProcess::~OcdProcess() = default;

void OcdProcess::start() {
    {
        std::lock_guard lock(shared_->mutex);
        started_ = true;
    }
    // Detached: the worker holds the shared state itself, so it never keeps the program alive
    // and never touches this object after it is gone.
    std::thread([shared = shared_, cmd = cmd_] {
        const int status = run_child(shared, cmd);
        shared->on_done(status);
        std::lock_guard lock(shared->mutex);
        shared->status = status;
        shared->finished = true;
        shared->finished_cv.notify_all();
    }).detach();
}

void OcdProcess::terminate() {
    std::lock_guard lock(shared_->mutex);
    if (!started_ || shared_->child_ended)
        return;
    // A child that has exited on its own, while its last lines are still being passed on, is
    // not stopped by this: its run keeps its own status.
    if (!shared_->child || shared_->child->terminate())
        shared_->stop_requested = true;
}

bool OcdProcess::stopped() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->stop_requested;
}

bool OcdProcess::running() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->child != nullptr;
}

bool OcdProcess::wait_for(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(shared_->mutex);
    return shared_->finished_cv.wait_for(lock, timeout, [&] { return shared_->finished; });
}

int OcdProcess::status() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->status;
}

OcdProcess::SyncResult OcdProcess::run_sync(const std::vector<std::string>& cmd,
                                            LineCallback on_line) {
    auto result = std::make_shared<SyncResult>();
    OcdProcess job(cmd,
                   [result, on_line](std::string line) {
                       // A caller that takes the lines as they come keeps what it needs; holding
                       // them all as well would let a flood of output take all memory.
                       if (on_line)
                           on_line(std::move(line));
                       else
                           result->lines.push_back(std::move(line));
                   },
                   {});
    job.start();
    std::unique_lock lock(job.shared_->mutex);
    job.shared_->finished_cv.wait(lock, [&] { return job.shared_->finished; });
    result->status = job.shared_->status;
    return *result;
}

} // namespace corvane::openocd_runner
