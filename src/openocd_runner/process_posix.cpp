#include "openocd_runner/process.hpp"

#include "common/text.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "openocd_runner/job.hpp"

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

// Releases what posix_spawn needs described, whatever happens.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The system says "No such file or directory" also for a script whose interpreter is missing;
// the file is there, and the user should hear what is not.
std::string spawn_failure(int err, const std::string& program) {
    struct stat st {};
    if (err == ENOENT && ::stat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        return program + ": 文件存在, 但它第一行指定的解释器找不到 (" + system_message(err) + ")";
    return system_message(err) + ": " + program;
}

// Starts args with stdin from /dev/null, the given stdout and stderr and no other descriptor
// of ours; returns the pid or throws SpawnError with the exec's own error. posix_spawn rather
// than fork: no copy-on-write of a large parent (the window with Qt), and glibc reports a
// failed exec as its result instead of a child that exits with 127.
pid_t start(const std::vector<std::string>& args, int out_fd, int err_fd) {
    if (args.empty() || args[0].empty())
        throw SpawnError(system_message(ENOENT));
    Argv argv(args);
    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&setup.actions, err_fd, 2);
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    const int err = posix_spawn(&pid, argv.pointers[0], &setup.actions, &setup.attributes,
                                argv.pointers.data(), environ);
    if (err != 0)
        throw SpawnError(spawn_failure(err, args[0]));
    return pid;
}

class PosixChild : public ChildProcess {
public:
    PosixChild(pid_t pid, Fd output) : pid_(pid), output_(std::move(output)) {}
    ~PosixChild() override {
        if (!reaped_) {
            terminate();
            wait();
        }
    }

    std::ptrdiff_t read(char* buffer, std::size_t size) override {
        for (;;) {
            const ssize_t n = ::read(output_.get(), buffer, size);
            if (n >= 0 || errno != EINTR)
                return n;
        }
    }

    int wait() override {
        // Wait without reaping first, so that terminate() can never signal a recycled pid:
        // until the mutex-guarded reap below, the pid still names our zombie.
        siginfo_t info{};
        while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
               errno == EINTR) {
        }
        std::lock_guard lock(mutex_);
        int wait_status = 0;
        while (waitpid(pid_, &wait_status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        return status_of(wait_status);
    }

    void terminate() override {
        std::lock_guard lock(mutex_);
        if (!reaped_)
            ::kill(pid_, SIGTERM);
    }

private:
    pid_t pid_;
    Fd output_;
    std::mutex mutex_;
    bool reaped_ = false;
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

// Reads both pipes until they close or the deadline passes; false on time-out.
bool collect(Fd& out, Fd& err, CapturedOutput& result,
             std::chrono::steady_clock::time_point deadline) {
    while (out.get() >= 0 || err.get() >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
        const int n = poll(fds, 2, static_cast<int>(left.count()));
        if (n < 0 && errno != EINTR)
            return false;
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
        const bool finished = collect(out.read, err.read, result, deadline);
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
