#include "test_support.hpp"

#include "common/text.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace corvane::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    for (;;) {
        path_ = fs::temp_directory_path() /
                ("corvane-test-" + std::to_string(rd()) + "-" + std::to_string(counter++));
        if (fs::create_directory(path_))
            return;
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

fs::path TempDir::operator/(std::string_view utf8_name) const {
    // Names are written with "/" in tests; the program builds its own paths with the
    // platform's separator, and the two are compared as text.
    return (path_ / u8path(utf8_name)).make_preferred();
}

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
    if (!f)
        throw std::runtime_error("cannot write " + path_text(path));
}

void write_text(const fs::path& path, std::string_view text) {
    write_bytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f)
        throw std::runtime_error("cannot read " + path_text(path));
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {});
}

std::string read_text(const fs::path& path) {
    const auto bytes = read_bytes(path);
    return std::string(bytes.begin(), bytes.end());
}

bool is_temporary_name(std::string_view name) {
    constexpr std::string_view prefix = ".corvane-", suffix = ".tmp";
    if (!name.starts_with(prefix) || !name.ends_with(suffix))
        return false;
    const std::string_view middle =
        name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    const std::size_t dash = middle.find('-');
    const auto digits = [](std::string_view s) {
        return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
    };
    return dash != std::string_view::npos && digits(middle.substr(0, dash)) &&
           digits(middle.substr(dash + 1));
}

std::vector<std::uint8_t> pattern_bytes(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<std::uint8_t>((i * 31 + seed) % 251); // never a run of 0xFF
    return out;
}

StandIn::StandIn(fs::path exe) : exe_(std::move(exe)) {
    fs::create_directories(exe_.parent_path());
    fs::copy_file(CORVANE_STANDIN, exe_, fs::copy_options::overwrite_existing);
}

void StandIn::script(std::string_view commands) const {
    write_text(exe_.parent_path() / "standin.txt", commands);
}

std::vector<std::vector<std::string>> StandIn::runs() const {
    std::vector<std::vector<std::string>> runs;
    const fs::path record = exe_.parent_path() / "standin-args.txt";
    if (!fs::exists(record))
        return runs;
    std::vector<std::string> current;
    std::istringstream in(read_text(record));
    for (std::string line; std::getline(in, line);) {
        if (line == "--end--") {
            runs.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(line);
        }
    }
    return runs;
}

std::vector<std::string> StandIn::last_run() const {
    const auto all = runs();
    return all.empty() ? std::vector<std::string>{} : all.back();
}

bool LiveProgram::read_until(std::string_view text) {
    while (output_.find(text) == std::string::npos)
        if (!read_some())
            return false;
    return true;
}

int LiveProgram::wait() {
    while (read_some()) {
    }
    return status_;
}

#ifdef _WIN32
namespace {

std::string lf_line_ends(std::string text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            out += text[i];
    return out;
}

// The command line a shell would pass for args: split back by the C runtime's rules. Written
// apart from the program's own quoting, so that tests check that one against a second opinion.
std::wstring command_line(const std::vector<std::string>& args) {
    std::string line;
    for (const std::string& arg : args) {
        if (!line.empty())
            line += ' ';
        if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) {
            line += arg;
            continue;
        }
        line += '"';
        std::size_t backslashes = 0;
        for (char c : arg) {
            if (c == '\\') {
                ++backslashes;
                continue;
            }
            line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
            line += c;
            backslashes = 0;
        }
        line.append(backslashes * 2, '\\');
        line += '"';
    }
    return widen(line);
}

// The inherited environment with the overrides in place; names compare without case, as
// Windows compares them.
std::wstring environment_block(const std::vector<std::string>& overrides) {
    std::vector<std::wstring> entries;
    for (const std::string& o : overrides)
        entries.push_back(widen(o));
    const std::size_t own = entries.size();
    wchar_t* inherited = GetEnvironmentStringsW();
    for (const wchar_t* e = inherited; *e; e += wcslen(e) + 1) {
        const std::wstring entry = e;
        const std::wstring name = entry.substr(0, entry.find(L'=', 1) + 1);
        const bool replaced = std::any_of(entries.begin(), entries.begin() + own, [&](auto& o) {
            return o.size() >= name.size() &&
                   CompareStringOrdinal(o.c_str(), static_cast<int>(name.size()), name.c_str(),
                                        static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
        });
        if (!replaced)
            entries.push_back(entry);
    }
    FreeEnvironmentStringsW(inherited);
    std::wstring block;
    for (const std::wstring& entry : entries)
        block += entry + L'\0';
    return block + L'\0';
}

HANDLE inheritable(HANDLE h) {
    SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    return h;
}

HANDLE open_for_child(const fs::path& path, bool write) {
    const HANDLE h = CreateFileW(
        path.c_str(), write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
        nullptr, write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot open " + path_text(path));
    return inheritable(h);
}

HANDLE start(const fs::path& exe, const std::vector<std::string>& args, const fs::path& cwd,
             const std::vector<std::string>& env, HANDLE in, HANDLE out, HANDLE err) {
    std::vector<std::string> all{path_text(exe)};
    all.insert(all.end(), args.begin(), args.end());
    std::wstring line = command_line(all);
    std::wstring block = environment_block(env);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    // Wine reports ERROR_INTERNAL_ERROR when a new process dies in its own loader before it
    // reaches the program (seen about once per thousand starts on a busy machine); the program
    // under test never ran, so starting it again tests the same thing.
    for (int attempt = 1;; ++attempt) {
        if (CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE,
                           CREATE_UNICODE_ENVIRONMENT, block.data(),
                           cwd.empty() ? nullptr : cwd.c_str(), &si, &pi))
            break;
        const DWORD error = GetLastError();
        if (error != ERROR_INTERNAL_ERROR || attempt == 3)
            throw std::runtime_error("cannot start " + path_text(exe) + ": " +
                                     windows_message(error));
    }
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

int wait_for(HANDLE process) {
    WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    return static_cast<int>(code);
}

} // namespace

RunResult run_program(const fs::path& exe, const std::vector<std::string>& args,
                      const fs::path& cwd, const std::vector<std::string>& env) {
    TempDir capture;
    const HANDLE in = open_for_child(L"NUL", false);
    const HANDLE out = open_for_child(capture / "stdout", true);
    const HANDLE err = open_for_child(capture / "stderr", true);
    HANDLE process = nullptr;
    try {
        process = start(exe, args, cwd, env, in, out, err);
    } catch (...) {
        for (HANDLE h : {in, out, err})
            CloseHandle(h);
        throw;
    }
    for (HANDLE h : {in, out, err})
        CloseHandle(h);
    RunResult r;
    r.status = wait_for(process);
    r.out = lf_line_ends(read_text(capture / "stdout"));
    r.err = lf_line_ends(read_text(capture / "stderr"));
    return r;
}

LiveProgram::LiveProgram(const fs::path& exe, const std::vector<std::string>& args,
                         const fs::path& cwd, bool with_stderr) {
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, nullptr, 0))
        throw std::runtime_error("cannot make a pipe");
    const HANDLE in = open_for_child(L"NUL", false);
    try {
        const HANDLE out = inheritable(write_end);
        process_ = reinterpret_cast<std::intptr_t>(
            start(exe, args, cwd, {}, in, out, with_stderr ? out : GetStdHandle(STD_ERROR_HANDLE)));
    } catch (...) {
        for (HANDLE h : {read_end, write_end, in})
            CloseHandle(h);
        throw;
    }
    CloseHandle(write_end);
    CloseHandle(in);
    pipe_ = reinterpret_cast<std::intptr_t>(read_end);
}

LiveProgram::~LiveProgram() {
    wait();
    close_output();
}

void LiveProgram::close_output() {
    if (pipe_ != -1)
        CloseHandle(reinterpret_cast<HANDLE>(pipe_));
    pipe_ = -1;
}

bool LiveProgram::read_some() {
    if (waited_)
        return false;
    char buf[256];
    DWORD n = 0;
    if (pipe_ != -1 && ReadFile(reinterpret_cast<HANDLE>(pipe_), buf, sizeof buf, &n, nullptr) &&
        n > 0) {
        raw_.append(buf, n);
        output_ = lf_line_ends(raw_);
        return true;
    }
    status_ = wait_for(reinterpret_cast<HANDLE>(process_));
    waited_ = true;
    return false;
}

bool LiveProgram::running() const {
    return !waited_ && WaitForSingleObject(reinterpret_cast<HANDLE>(process_), 0) == WAIT_TIMEOUT;
}

void LiveProgram::stop() {
    if (!waited_)
        TerminateProcess(reinterpret_cast<HANDLE>(process_), 1);
}

void LiveProgram::kill() {
    stop();
}

bool process_alive(long pid) {
    const HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!h)
        return false;
    const bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    CloseHandle(h);
    return alive;
}

#else
namespace {

std::vector<std::string> merged_environment(const std::vector<std::string>& overrides) {
    std::vector<std::string> env(overrides);
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('=') + 1);
        const bool replaced =
            std::any_of(overrides.begin(), overrides.end(),
                        [&](const std::string& o) { return o.starts_with(name); });
        if (!replaced)
            env.push_back(entry);
    }
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

} // namespace

RunResult run_program(const fs::path& exe, const std::vector<std::string>& args,
                      const fs::path& cwd, const std::vector<std::string>& env) {
    TempDir capture;
    const fs::path out_file = capture / "stdout";
    const fs::path err_file = capture / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT, 0600);
    if (!cwd.empty())
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<std::string> storage{exe.string()};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv = pointers(storage);
    std::vector<std::string> env_storage = merged_environment(env);
    std::vector<char*> envp = pointers(env_storage);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + exe.string());
    int status = 0;
    waitpid(pid, &status, 0);
    RunResult r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_text(out_file);
    r.err = read_text(err_file);
    return r;
}

LiveProgram::LiveProgram(const fs::path& exe, const std::vector<std::string>& args,
                         const fs::path& cwd, bool with_stderr) {
    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error("cannot make a pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (with_stderr)
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<std::string> storage{exe.string()};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv = pointers(storage);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        throw std::runtime_error("cannot start " + exe.string());
    }
    process_ = pid;
    pipe_ = fds[0];
}

LiveProgram::~LiveProgram() {
    wait();
    close_output();
}

void LiveProgram::close_output() {
    if (pipe_ != -1)
        ::close(static_cast<int>(pipe_));
    pipe_ = -1;
}

bool LiveProgram::read_some() {
    if (waited_)
        return false;
    char buf[256];
    ssize_t n = 0;
    while (pipe_ != -1 && (n = ::read(static_cast<int>(pipe_), buf, sizeof buf)) < 0 &&
           errno == EINTR) {
    }
    if (n > 0) {
        output_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    int status = 0;
    waitpid(static_cast<pid_t>(process_), &status, 0);
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    waited_ = true;
    return false;
}

bool LiveProgram::running() const {
    if (waited_)
        return false;
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(process_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

void LiveProgram::stop() {
    if (waited_)
        return;
    const auto pid = static_cast<pid_t>(process_);
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 500 && running(); ++i)
        usleep(10000);
    if (running())
        ::kill(pid, SIGKILL);
}

void LiveProgram::kill() {
    if (!waited_)
        ::kill(static_cast<pid_t>(process_), SIGKILL);
}

void LiveProgram::send(int signal) const {
    if (!waited_)
        ::kill(static_cast<pid_t>(process_), signal);
}

bool process_alive(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    // "pid (name) state ...": the name may hold blanks and parentheses.
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

#endif

} // namespace corvane::test
