// A scriptable stand-in for OpenOCD. It appends its arguments to standin-args.txt beside
// itself (one argument per line, each run closed by a line "--end--"), then follows
// standin.txt beside itself, one command per line:
//   out TEXT / err TEXT   write TEXT to stdout / stderr; escapes \n \r \t \e \\ \xHH
//   line TEXT             write TEXT and a line feed to stdout
//   burst N               write N lines "line <i>" to stdout
//   sleep MS              pause
//   exit N                end with status N
//   fds                   write "fd N" for each open descriptor above 2 (POSIX)
//   dump TEXT             write TEXT (escapes as for out) to the file named by the quoted word
//                         after "dump_image" in its arguments, as OpenOCD's dump would
//   pid                   write "pid N" with its own process id
//   pidfile NAME          write its own process id to the file NAME beside itself (for a test
//                         that does not read the output while the stand-in runs)
//   ignore-term           go on after SIGTERM and SIGINT, as OpenOCD does until its script ends
//   wait-term MS          pause until a SIGTERM or SIGINT was ignored, for at most MS
//   hold MS               start a program of its own that keeps stdout and stderr open for MS;
//                         exits with status 97 when it cannot
//   touch NAME            create the file NAME beside itself
// Without standin.txt it prints a version line on stderr, as OpenOCD does, and exits 0.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#else
#include <climits>
#include <unistd.h>
#endif

namespace {

std::filesystem::path own_dir(const char* argv0) {
#ifdef _WIN32
    (void)argv0;
    wchar_t buf[MAX_PATH];
    GetModuleFileNameW(nullptr, buf, MAX_PATH);
    return std::filesystem::path(buf).parent_path();
#else
    (void)argv0;
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
#endif
}

std::string unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        const char c = s[++i];
        if (c == 'n')
            out += '\n';
        else if (c == 'r')
            out += '\r';
        else if (c == 't')
            out += '\t';
        else if (c == 'e')
            out += '\x1b';
        else if (c == 'x' && i + 2 < s.size() + 1) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else
            out += c;
    }
    return out;
}

void write(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

void list_descriptors() {
#ifndef _WIN32
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const int fd = std::stoi(entry.path().filename().string());
        if (fd > 2)
            std::printf("fd %d\n", fd);
    }
    std::fflush(stdout);
#endif
}

void write_pid() {
#ifdef _WIN32
    std::printf("pid %lu\n", GetCurrentProcessId());
#else
    std::printf("pid %d\n", static_cast<int>(getpid()));
#endif
    std::fflush(stdout);
}

// Written whole under another name first, so that a reader never sees half a number.
void write_pid_file(const std::filesystem::path& path) {
#ifdef _WIN32
    const unsigned long pid = GetCurrentProcessId();
#else
    const long pid = static_cast<long>(getpid());
#endif
    const std::filesystem::path partial = path.string() + ".partial";
    std::ofstream(partial) << pid << "\n";
    std::filesystem::rename(partial, path);
}

volatile std::sig_atomic_t termination_ignored = 0;

void ignore_termination() {
#ifndef _WIN32
    const auto note = [](int) { termination_ignored = 1; };
    std::signal(SIGTERM, note);
    std::signal(SIGINT, note);
#endif
}

// Windows ends a process without asking it: there the pause simply lasts until then.
void wait_for_termination(const std::string& ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stol(ms));
    while (!termination_ignored && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

constexpr int HOLDER_FAILED = 97;

// The holder is this program again, started with HOLD_ARG: it inherits the standard streams.
constexpr const char* HOLD_ARG = "--standin-hold";

void start_holder(const std::string& ms) {
#ifdef _WIN32
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::string hold_arg = HOLD_ARG;
    std::wstring line = L"\"" + std::wstring(self) + L"\" " +
                        std::wstring(hold_arg.begin(), hold_arg.end()) + L" " +
                        std::wstring(ms.begin(), ms.end());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    // Without the holder the tests that need it would pass without their condition.
    if (!CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
        std::exit(HOLDER_FAILED);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
#else
    const pid_t pid = fork();
    if (pid < 0)
        std::exit(HOLDER_FAILED);
    if (pid == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(ms)));
        _exit(0);
    }
#endif
}

// The arguments as UTF-8. On Windows argv is in the ANSI code page, which cannot hold every
// name; the wide command line can.
std::vector<std::string> arguments(int argc, char** argv) {
#ifdef _WIN32
    (void)argc;
    (void)argv;
    std::vector<std::string> args;
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    for (int i = 1; wide && i < count; ++i) {
        const int n = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string arg(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
        WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, arg.data(), n, nullptr, nullptr);
        args.push_back(arg);
    }
    LocalFree(wide);
    return args;
#else
    return std::vector<std::string>(argv + 1, argv + argc);
#endif
}

// The file name of `dump_image "NAME" ...`, the Tcl word's backslash escapes undone.
std::filesystem::path dump_target(const std::vector<std::string>& args) {
    const std::string key = "dump_image \"";
    const auto command = std::find_if(args.begin(), args.end(), [&](const std::string& arg) {
        return arg.find(key) != std::string::npos;
    });
    const std::string script = command == args.end() ? std::string() : *command;
    std::size_t i = script.find(key);
    std::string name;
    for (i = i == std::string::npos ? script.size() : i + key.size();
         i < script.size() && script[i] != '"'; ++i) {
        if (script[i] == '\\' && i + 1 < script.size())
            ++i;
        name += script[i];
    }
    return std::filesystem::path(std::u8string(name.begin(), name.end()));
}

void dump(const std::vector<std::string>& args, const std::string& text) {
    std::ofstream(dump_target(args), std::ios::binary) << text;
}

int follow(std::ifstream& script, const std::vector<std::string>& args) {
    std::string line;
    while (std::getline(script, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::size_t space = line.find(' ');
        const std::string cmd = line.substr(0, space);
        const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
        if (cmd == "out")
            write(stdout, unescape(arg));
        else if (cmd == "err")
            write(stderr, unescape(arg));
        else if (cmd == "line")
            write(stdout, unescape(arg) + "\n");
        else if (cmd == "burst") {
            const long n = std::stol(arg);
            for (long i = 0; i < n; ++i)
                std::fprintf(stdout, "line %ld\n", i);
            std::fflush(stdout);
        } else if (cmd == "sleep")
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(arg)));
        else if (cmd == "exit")
            return std::stoi(arg);
        else if (cmd == "fds")
            list_descriptors();
        else if (cmd == "dump")
            dump(args, unescape(arg));
        else if (cmd == "pid")
            write_pid();
        else if (cmd == "ignore-term")
            ignore_termination();
        else if (cmd == "wait-term")
            wait_for_termination(arg);
        else if (cmd == "hold")
            start_holder(arg);
        else if (cmd == "touch")
            std::ofstream(own_dir(nullptr) / arg).put('x');
        else if (cmd == "pidfile")
            write_pid_file(own_dir(nullptr) / arg);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == HOLD_ARG) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(argv[2])));
        return 0;
    }
    const std::filesystem::path dir = own_dir(argv[0]);
    const std::vector<std::string> args = arguments(argc, argv);
    {
        std::ofstream record(dir / "standin-args.txt", std::ios::app | std::ios::binary);
        for (const std::string& arg : args)
            record << arg << "\n";
        record << "--end--\n";
    }
    std::ifstream script(dir / "standin.txt", std::ios::binary);
    if (!script) {
        write(stderr, "Open On-Chip Debugger 0.12.0 (stand-in)\nLicensed under GNU GPL v2\n");
        return 0;
    }
    return follow(script, args);
}
