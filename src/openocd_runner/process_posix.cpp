#include "openocd_runner/process.hpp"

#include "common/text.hpp"
#include "openocd_runner/process_status.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace corvane::openocd_runner {
namespace {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        reset(std::exchange(o.fd_, -1));
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read, write;
};

Pipe make_pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw SpawnError(system_message(errno));
    return {Fd(fds[0]), Fd(fds[1])};
}

int status_of(int wait_status) {
    if (WIFEXITED(wait_status))
        return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status))
        return SIGNAL_STATUS_BASE + WTERMSIG(wait_status);
    return -1;
}

struct Argv {
    std::vector<std::string> storage;
    std::vector<char*> pointers;
    explicit Argv(const std::vector<std::string>& args) : storage(args) {
        for (std::string& s : storage)
            pointers.push_back(s.data());
        pointers.push_back(nullptr);
    }
};

// What the child does between vfork and exec, prepared beforehand: it runs on our memory and
// may only make system calls.
struct ChildSetup {
    pid_t parent;
    int in_fd, out_fd, err_fd;
    int error_fd; // closed by a successful exec; a failed one writes its errno there
    char* const* argv;
};

void move_to(int fd, int target) {
    if (fd == target)
        fcntl(fd, F_SETFD, 0); // a descriptor already in place must survive the exec
    else
        dup2(fd, target);
}

[[noreturn]] void exec_child(const ChildSetup& setup) {
    // Tied to the thread that starts it: when that thread ends, or the whole process dies
    // (even by SIGKILL), the kernel kills the child. A parent gone before this call is caught
    // by the check after it.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != setup.parent)
        _exit(127);
    move_to(setup.in_fd, 0);
    move_to(setup.out_fd, 1);
    move_to(setup.err_fd, 2);
    // Everything else of ours goes, but the error pipe, which closes with the exec.
    const int error_fd = setup.error_fd == 3 || dup3(setup.error_fd, 3, O_CLOEXEC) == 3 ? 3 : -1;
    if (close_range(4, ~0U, 0) != 0) {
        for (int fd = 4; fd < 65536; ++fd)
            close(fd);
    }
    // Our handlers go with the exec by themselves, but one must not run in this child before
    // it; what we ignore (SIGPIPE) would stay ignored.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction current {};
        if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_DFL &&
            (signal == SIGPIPE || current.sa_handler != SIG_IGN))
            sigaction(signal, &default_action, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(setup.argv[0], setup.argv, environ);
    const int error = errno;
    [[maybe_unused]] const ssize_t n = write(error_fd, &error, sizeof error);
    _exit(127);
}

// The system says "No such file or directory" also for a script whose interpreter is missing;
// the file is there, and the user should hear what is not.
std::string spawn_failure(int err, const std::string& program) {
    struct stat st {};
    if (err == ENOENT && ::stat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        return program + ": 文件存在, 但它第一行指定的解释器找不到 (" + system_message(err) + ")";
    return system_message(err) + ": " + program;
}

// Starts args with stdin from /dev/null, the given stdout and stderr and no other descriptor
// of ours; returns the pid or throws SpawnError with the exec's own error. vfork, as
// posix_spawn does inside: no copy-on-write of a large parent (the window with Qt); the exec's
// error comes back through a pipe instead of as a child that exits with 127 (so it holds where a
// tool turns vfork into fork). posix_spawn itself cannot tie the child to its parent.
pid_t start(const std::vector<std::string>& args, int out_fd, int err_fd) {
    if (args.empty() || args[0].empty())
        throw SpawnError(system_message(ENOENT));
    Argv argv(args);
    const Fd null_input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (null_input.get() < 0)
        throw SpawnError(system_message(errno));
    Pipe exec_errors = make_pipe();
    const ChildSetup setup{getpid(), null_input.get(),        out_fd,
                           err_fd,   exec_errors.write.get(), argv.pointers.data()};
    // No signal handler of ours may run in the child, on our memory.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = vfork();
    if (pid == 0)
        exec_child(setup);
    const int vfork_error = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0)
        throw SpawnError(system_message(vfork_error));
    exec_errors.write.reset();
    int exec_error = 0;
    ssize_t got = 0;
    while ((got = ::read(exec_errors.read.get(), &exec_error, sizeof exec_error)) < 0 &&
           errno == EINTR) {
    }
    if (got == sizeof exec_error) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        throw SpawnError(spawn_failure(exec_error, args[0]));
    }
    return pid;
}

// A descriptor that becomes readable when the child exits; -1 where the kernel has none
// (before Linux 5.3), and then the waits below look again every TICK.
Fd exit_watch(pid_t pid) {
    return Fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
}

constexpr auto TICK = std::chrono::milliseconds(50);
// How long a stopped child may take to end by itself before it is killed.
constexpr auto STOP_GRACE = std::chrono::seconds(1);

bool has_exited(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

// Bytes waiting in a pipe.
std::size_t pending_bytes(int fd) {
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 && n > 0 ? static_cast<std::size_t>(n) : 0;
}

int poll_timeout(std::optional<std::chrono::steady_clock::time_point> until, bool ticking) {
    using namespace std::chrono;
    milliseconds timeout = milliseconds::max();
    if (until)
        timeout = std::max(ceil<milliseconds>(*until - steady_clock::now()), milliseconds(0));
    if (ticking)
        timeout = std::min<milliseconds>(timeout, TICK);
    return timeout == milliseconds::max() ? -1 : static_cast<int>(timeout.count());
}

class PosixChild : public ChildProcess {
public:
    PosixChild(pid_t pid, Fd output)
        : pid_(pid), output_(std::move(output)), exit_watch_(exit_watch(pid)) {
        Pipe wake = make_pipe();
        wake_read_ = std::move(wake.read);
        wake_write_ = std::move(wake.write);
    }
    ~PosixChild() override {
        if (!reaped_) {
            terminate();
            wait();
        }
    }

    // The output ends when the child has exited and what it wrote is read, even while a
    // program it started keeps the pipe open.
    std::ptrdiff_t read(char* buffer, std::size_t size) override {
        for (;;) {
            if (exited_) {
                const std::size_t n = std::min(size, left_after_exit_);
                const ssize_t got = n == 0 ? 0 : ::read(output_.get(), buffer, n);
                if (got < 0 && errno == EINTR)
                    continue;
                left_after_exit_ -= got > 0 ? static_cast<std::size_t>(got) : left_after_exit_;
                return got;
            }
            if (!await(output_.get()))
                continue;
            const ssize_t n = ::read(output_.get(), buffer, size);
            if (n >= 0 || errno != EINTR)
                return n;
        }
    }

    int wait() override {
        while (!exited_)
            await(-1);
        std::lock_guard lock(mutex_);
        int wait_status = 0;
        while (waitpid(pid_, &wait_status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        return status_of(wait_status);
    }

    // SIGTERM first, so OpenOCD may end cleanly; it finishes its script before it honours that,
    // so after a short grace SIGKILL follows (sent by the waiting thread).
    bool terminate() override {
        std::lock_guard lock(mutex_);
        if (reaped_)
            return false;
        if (kill_at_)
            return true;
        // A child that has exited (a zombie not yet reaped) has done all it will do.
        if (has_exited(pid_))
            return false;
        ::kill(pid_, SIGTERM);
        kill_at_ = std::chrono::steady_clock::now() + STOP_GRACE;
        const char wake = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_write_.get(), &wake, 1);
        return true;
    }

private:
    // Waits until fd (if any) is readable or the child has exited, and sends the SIGKILL that
    // a stop has due. True when fd is readable.
    bool await(int fd) {
        std::optional<std::chrono::steady_clock::time_point> kill_at;
        {
            std::lock_guard lock(mutex_);
            kill_at = killed_ ? std::nullopt : kill_at_;
        }
        pollfd fds[3] = {
            {exit_watch_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}, {fd, POLLIN, 0}};
        if (poll(fds, 3, poll_timeout(kill_at, exit_watch_.get() < 0)) < 0 && errno != EINTR)
            std::this_thread::sleep_for(TICK); // out of memory for a moment, say: look again
        if (fds[1].revents) {
            char drain[16];
            [[maybe_unused]] const ssize_t ignored = ::read(wake_read_.get(), drain, sizeof drain);
        }
        if (kill_at && std::chrono::steady_clock::now() >= *kill_at) {
            std::lock_guard lock(mutex_);
            ::kill(pid_, SIGKILL);
            killed_ = true;
        }
        // Checked before the output, which a program the child started may keep full.
        if ((exit_watch_.get() < 0 || fds[0].revents) && has_exited(pid_)) {
            exited_ = true;
            left_after_exit_ = fd >= 0 ? pending_bytes(fd) : 0;
            return false;
        }
        return fd >= 0 && fds[2].revents;
    }

    pid_t pid_;
    Fd output_;
    Fd exit_watch_;
    Fd wake_read_, wake_write_;
    std::mutex mutex_;
    bool reaped_ = false;
    std::optional<std::chrono::steady_clock::time_point> kill_at_; // set by a stop
    bool killed_ = false;
    // Only the reading and waiting thread touches these.
    bool exited_ = false;
    std::size_t left_after_exit_ = 0;
};

} // namespace

std::unique_ptr<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& args) {
    Pipe output = make_pipe();
    const pid_t pid = start(args, output.write.get(), output.write.get());
    output.write.reset();
    return std::make_unique<PosixChild>(pid, std::move(output.read));
}

namespace {

bool drain(Fd& fd, std::string& into) {
    char buf[4096];
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
        append_captured(into, buf, static_cast<std::size_t>(n));
        return true;
    }
    if (n < 0 && errno == EINTR)
        return true;
    fd.reset();
    return false;
}

// What an exited child left in a pipe, and no more: a program it started may keep writing.
void take_rest(Fd& fd, std::string& into) {
    if (fd.get() < 0)
        return;
    std::string rest(pending_bytes(fd.get()), '\0');
    const ssize_t n = rest.empty() ? 0 : ::read(fd.get(), rest.data(), rest.size());
    append_captured(into, rest.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
    fd.reset();
}

// Reads both pipes until they close, or the child has exited, or the deadline passes; false on
// time-out.
bool collect(pid_t pid, Fd& out, Fd& err, CapturedOutput& result,
             std::chrono::steady_clock::time_point deadline) {
    const Fd watch = exit_watch(pid);
    while (out.get() >= 0 || err.get() >= 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        pollfd fds[3] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}, {watch.get(), POLLIN, 0}};
        const int n = poll(fds, 3, poll_timeout(deadline, watch.get() < 0));
        if (n < 0 && errno != EINTR)
            return false;
        if ((watch.get() < 0 || fds[2].revents) && has_exited(pid)) {
            take_rest(out, result.out);
            take_rest(err, result.err);
            return true;
        }
        if (fds[0].revents && out.get() >= 0)
            drain(out, result.out);
        if (fds[1].revents && err.get() >= 0)
            drain(err, result.err);
    }
    return true;
}

// A program may close its streams and go on running; the deadline holds for its exit too.
bool wait_until(pid_t pid, int& wait_status, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const pid_t r = waitpid(pid, &wait_status, WNOHANG);
        if (r == pid)
            return true;
        if (r < 0 && errno != EINTR)
            return false;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        usleep(2000);
    }
}

} // namespace

std::optional<CapturedOutput> run_captured(const std::vector<std::string>& args,
                                           std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    try {
        Pipe out = make_pipe();
        Pipe err = make_pipe();
        const pid_t pid = start(args, out.write.get(), err.write.get());
        out.write.reset();
        err.write.reset();
        CapturedOutput result;
        const bool finished = collect(pid, out.read, err.read, result, deadline);
        int wait_status = 0;
        const bool exited = finished && wait_until(pid, wait_status, deadline);
        if (!exited) {
            ::kill(pid, SIGKILL);
            while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
            }
            return std::nullopt;
        }
        result.status = status_of(wait_status);
        return result;
    } catch (const SpawnError&) {
        return std::nullopt;
    }
}

} // namespace corvane::openocd_runner
