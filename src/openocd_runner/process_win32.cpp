#include "openocd_runner/process.hpp"

#include "common/command_line.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include <windows.h>

namespace corvane::openocd_runner {
namespace {

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    Handle& operator=(Handle&& o) noexcept {
        reset(std::exchange(o.h_, nullptr));
        return *this;
    }
    ~Handle() { reset(); }
    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    void reset(HANDLE h = nullptr) {
        if (h_)
            CloseHandle(h_);
        h_ = h;
    }

private:
    HANDLE h_ = nullptr;
};

// Some messages name their subject ("%1 is not a valid Win32 application"); the program's path
// goes there, else after the message.
[[noreturn]] void fail(DWORD err, const std::string& subject = {}) {
    std::string message = windows_message(err);
    if (const std::size_t at = message.find("%1"); at != std::string::npos)
        message.replace(at, 2, subject);
    else if (!subject.empty())
        message += ": " + subject;
    throw SpawnError(message);
}

// The child's end of a pipe must be inheritable; ours never is.
void make_inheritable(const Handle& h) {
    if (!SetHandleInformation(h.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
        fail(GetLastError());
}

struct Pipe {
    Handle read, write;
};

// A pipe whose reading end does overlapped I/O, so one thread can wait on both of a child's
// streams and a deadline at once. Anonymous pipes cannot do that; a uniquely named one can.
Pipe make_overlapped_pipe() {
    static std::atomic<unsigned> counter{0};
    const std::wstring name = L"\\\\.\\pipe\\corvane-" + std::to_wstring(GetCurrentProcessId()) +
                              L"-" + std::to_wstring(counter++) + L"-" +
                              std::to_wstring(GetTickCount64());
    Handle r(CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0, nullptr));
    if (!r)
        fail(GetLastError());
    Handle w(CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!w)
        fail(GetLastError());
    make_inheritable(w);
    return {std::move(r), std::move(w)};
}

Handle null_input() {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    Handle h(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h)
        fail(GetLastError());
    return h;
}

// Every child of ours is in this job, which kills them all when its handle closes: when we
// end, however we end. Created once, never closed by us.
HANDLE kill_on_close_job() {
    static const HANDLE job = [] {
        const HANDLE h = CreateJobObjectW(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (h && !SetInformationJobObject(h, JobObjectExtendedLimitInformation, &limits,
                                          sizeof limits)) {
            CloseHandle(h);
            return HANDLE{nullptr};
        }
        return h;
    }();
    return job;
}

// Starts args with the given output handles and returns the process handle. Only the three
// standard handles are inherited, even when other threads hold inheritable handles of their
// own at this moment (another job starting its child, say): a stray copy of a pipe's writing
// end in an unrelated child would keep that pipe open, and its reader waiting, until that
// child ends.
Handle start(const std::vector<std::string>& args, HANDLE out, HANDLE err) {
    if (args.empty() || args[0].empty())
        fail(ERROR_FILE_NOT_FOUND);
    const Handle in = null_input();
    HANDLE inherited[3] = {in.get(), out, err};
    const DWORD count = out == err ? 2 : 3;

    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size))
        fail(GetLastError());
    struct ListGuard {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~ListGuard() { DeleteProcThreadAttributeList(list); }
    } guard{attributes};
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   count * sizeof(HANDLE), nullptr, nullptr))
        fail(GetLastError());

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in.get();
    si.StartupInfo.hStdOutput = out;
    si.StartupInfo.hStdError = err;
    si.lpAttributeList = attributes;

    // The program is named on its own, so it is never looked up on the search path or in the
    // current directory, and needs no .exe ending; the command line the child parses is quoted
    // as the C runtime splits it back into these arguments.
    const std::wstring program = widen(args[0]);
    std::wstring command_line = widen(windows_command_line(args));
    PROCESS_INFORMATION pi{};
    // Suspended until it is in the job, so nothing it starts can escape it.
    if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                            EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED,
                        nullptr, nullptr, &si.StartupInfo, &pi))
        fail(GetLastError(), args[0]);
    // Without the job (a system that refuses it) the child still runs; only the guarantee
    // that it ends with us is lost.
    if (const HANDLE job = kill_on_close_job())
        AssignProcessToJobObject(job, pi.hProcess);
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    return Handle(pi.hProcess);
}

int exit_status(HANDLE process) {
    DWORD code = 0;
    if (!GetExitCodeProcess(process, &code))
        return -1;
    return static_cast<int>(code);
}

// Bytes waiting in a pipe.
DWORD pending_bytes(HANDLE pipe) {
    DWORD available = 0;
    return PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) ? available : 0;
}

class WindowsChild : public ChildProcess {
public:
    WindowsChild(Handle process, Handle output)
        : process_(std::move(process)), output_(std::move(output)) {}
    ~WindowsChild() override {
        if (process_) {
            terminate();
            wait();
        }
    }

    // The output ends when the child has exited and what it wrote is read, even while a
    // program it started keeps the pipe open.
    std::ptrdiff_t read(char* buffer, std::size_t size) override {
        if (exited_) {
            const DWORD n = left_after_exit_ == 0 ? 0 : read_now(buffer, size, left_after_exit_);
            left_after_exit_ = n == 0 ? 0 : left_after_exit_ - n;
            return static_cast<std::ptrdiff_t>(n);
        }
        OVERLAPPED overlapped{};
        overlapped.hEvent = event_.get();
        DWORD n = 0;
        if (ReadFile(output_.get(), buffer, static_cast<DWORD>(size), &n, &overlapped))
            return static_cast<std::ptrdiff_t>(n);
        if (GetLastError() != ERROR_IO_PENDING)
            return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
        const HANDLE waits[2] = {event_.get(), process_.get()};
        const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (woke != WAIT_OBJECT_0)
            CancelIoEx(output_.get(), &overlapped);
        const BOOL done = GetOverlappedResult(output_.get(), &overlapped, &n, TRUE);
        if (woke != WAIT_OBJECT_0) {
            exited_ = true;
            left_after_exit_ = pending_bytes(output_.get());
            if (!done || n == 0)
                return read(buffer, size);
        }
        if (done)
            return static_cast<std::ptrdiff_t>(n);
        // The writing ends are all closed: the child (and anything it started) is done.
        return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    }

    int wait() override {
        // Waiting and reading the status leave the handle open; only closing it, under the
        // mutex, ends what terminate() may touch.
        WaitForSingleObject(process_.get(), INFINITE);
        const int status = exit_status(process_.get());
        std::lock_guard lock(mutex_);
        process_.reset();
        return status;
    }

    // A child that has exited, though not yet waited for, has done all it will do.
    bool terminate() override {
        std::lock_guard lock(mutex_);
        return process_ && WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT &&
               TerminateProcess(process_.get(), 1);
    }

private:
    // Reads what is known to be waiting, at most limit bytes.
    DWORD read_now(char* buffer, std::size_t size, DWORD limit) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = event_.get();
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, limit));
        if (!ReadFile(output_.get(), buffer, want, &n, &overlapped) &&
            (GetLastError() != ERROR_IO_PENDING ||
             !GetOverlappedResult(output_.get(), &overlapped, &n, TRUE)))
            return 0;
        return n;
    }

    Handle process_;
    Handle output_; // the reading end, opened for overlapped reads
    Handle event_{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::mutex mutex_;
    // Only the reading thread touches these.
    bool exited_ = false;
    DWORD left_after_exit_ = 0;
};

} // namespace

std::unique_ptr<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& args) {
    Pipe output = make_overlapped_pipe();
    Handle process = start(args, output.write.get(), output.write.get());
    output.write.reset();
    return std::make_unique<WindowsChild>(std::move(process), std::move(output.read));
}

namespace {

// One stream of a child read with overlapped I/O into a string until it ends.
class OverlappedReader {
public:
    OverlappedReader(Handle pipe, std::string& into) : pipe_(std::move(pipe)), into_(into) {
        overlapped_.hEvent = event_.get();
    }
    ~OverlappedReader() { cancel(); }

    bool open() const { return static_cast<bool>(pipe_); }
    HANDLE event() const { return event_.get(); }

    // Starts reads until one is pending or the stream has ended.
    void issue() {
        while (pipe_ && !pending_) {
            DWORD n = 0;
            if (ReadFile(pipe_.get(), buffer_, sizeof buffer_, &n, &overlapped_)) {
                append_captured(into_, buffer_, n);
                continue;
            }
            if (GetLastError() == ERROR_IO_PENDING)
                pending_ = true;
            else
                pipe_.reset(); // ERROR_BROKEN_PIPE at the end, or a failure: either way, done
        }
    }

    // The pending read has completed (its event is set): collects it and starts the next.
    void complete() {
        DWORD n = 0;
        pending_ = false;
        if (GetOverlappedResult(pipe_.get(), &overlapped_, &n, FALSE)) {
            append_captured(into_, buffer_, n);
            issue();
        } else {
            pipe_.reset();
        }
    }

    // The child has exited: what it left in the pipe is taken, and no more (a program it started
    // may keep writing).
    void take_rest() {
        if (!pipe_)
            return;
        if (pending_) {
            DWORD n = 0;
            CancelIoEx(pipe_.get(), &overlapped_);
            if (GetOverlappedResult(pipe_.get(), &overlapped_, &n, TRUE))
                append_captured(into_, buffer_, n);
            pending_ = false;
        }
        for (DWORD left = pending_bytes(pipe_.get()); left > 0;) {
            DWORD n = 0;
            if (!ReadFile(pipe_.get(), buffer_, std::min<DWORD>(left, sizeof buffer_), &n,
                          &overlapped_) &&
                (GetLastError() != ERROR_IO_PENDING ||
                 !GetOverlappedResult(pipe_.get(), &overlapped_, &n, TRUE)))
                break;
            append_captured(into_, buffer_, n);
            left -= std::min(left, n);
        }
        pipe_.reset();
    }

    // A read still pending must be finished before its buffer and handle go away.
    void cancel() {
        if (pending_) {
            DWORD n = 0;
            CancelIoEx(pipe_.get(), &overlapped_);
            GetOverlappedResult(pipe_.get(), &overlapped_, &n, TRUE);
            pending_ = false;
        }
        pipe_.reset();
    }

private:
    Handle pipe_;
    std::string& into_;
    Handle event_{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    OVERLAPPED overlapped_{};
    char buffer_[4096];
    bool pending_ = false;
};

DWORD millis_left(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
}

// Reads both streams until they end, or the child has exited, or the deadline passes; false
// on time-out.
bool collect(HANDLE process, OverlappedReader& out, OverlappedReader& err,
             std::chrono::steady_clock::time_point deadline) {
    out.issue();
    err.issue();
    while (out.open() || err.open()) {
        OverlappedReader* readers[2];
        HANDLE events[3];
        DWORD count = 0;
        for (OverlappedReader* r : {&out, &err})
            if (r->open()) {
                readers[count] = r;
                events[count++] = r->event();
            }
        events[count] = process;
        const DWORD woke = WaitForMultipleObjects(count + 1, events, FALSE, millis_left(deadline));
        if (woke == WAIT_OBJECT_0 + count) {
            out.take_rest();
            err.take_rest();
            return true;
        }
        if (woke > WAIT_OBJECT_0 + count)
            return false; // WAIT_TIMEOUT or WAIT_FAILED
        readers[woke - WAIT_OBJECT_0]->complete();
    }
    return true;
}

} // namespace

std::optional<CapturedOutput> run_captured(const std::vector<std::string>& args,
                                           std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    try {
        Pipe out = make_overlapped_pipe();
        Pipe err = make_overlapped_pipe();
        const Handle process = start(args, out.write.get(), err.write.get());
        out.write.reset();
        err.write.reset();
        CapturedOutput result;
        OverlappedReader out_reader(std::move(out.read), result.out);
        OverlappedReader err_reader(std::move(err.read), result.err);
        // A program may close its streams and go on running; the deadline holds for its exit too.
        const bool exited =
            collect(process.get(), out_reader, err_reader, deadline) &&
            WaitForSingleObject(process.get(), millis_left(deadline)) == WAIT_OBJECT_0;
        if (!exited) {
            TerminateProcess(process.get(), 1);
            WaitForSingleObject(process.get(), INFINITE);
            return std::nullopt;
        }
        result.status = exit_status(process.get());
        return result;
    } catch (const SpawnError&) {
        return std::nullopt;
    }
}

} // namespace corvane::openocd_runner
