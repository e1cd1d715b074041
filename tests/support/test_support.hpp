#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::test {

// A fresh directory under the system's temp directory, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view utf8_name) const;

private:
    std::filesystem::path path_;
};

void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
void write_text(const std::filesystem::path& path, std::string_view text);
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path);
std::string read_text(const std::filesystem::path& path);
std::vector<std::uint8_t> pattern_bytes(std::size_t size, std::uint8_t seed = 1);
// The program's own temporary files: ".corvane-<pid>-<n>.tmp".
bool is_temporary_name(std::string_view file_name);

// The scriptable stand-in OpenOCD, copied to exe (see standin_openocd.cpp for the script).
class StandIn {
public:
    explicit StandIn(std::filesystem::path exe);
    const std::filesystem::path& exe() const { return exe_; }
    void script(std::string_view commands) const;
    // The argument lists of every run so far, oldest first.
    std::vector<std::vector<std::string>> runs() const;
    std::vector<std::string> last_run() const;

private:
    std::filesystem::path exe_;
};

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs a program to its end with stdout and stderr captured apart. env entries ("NAME=value")
// replace or add to the inherited environment. On Windows the programs write text-mode streams,
// whose CR LF line ends come back as LF, so expected output reads the same on every system.
RunResult run_program(const std::filesystem::path& exe, const std::vector<std::string>& args,
                      const std::filesystem::path& cwd = {},
                      const std::vector<std::string>& env = {});

// A program running with its stdout (and, when asked, its stderr interleaved) on a pipe that the
// test reads while it runs.
class LiveProgram {
public:
    LiveProgram(const std::filesystem::path& exe, const std::vector<std::string>& args,
                const std::filesystem::path& cwd, bool with_stderr = false);
    ~LiveProgram();
    LiveProgram(const LiveProgram&) = delete;
    LiveProgram& operator=(const LiveProgram&) = delete;

    // Reads until text has shown up in the output; false when the output ends first.
    bool read_until(std::string_view text);
    bool running() const;
    // Asks the program to end (the termination signal; TerminateProcess on Windows); one that
    // ignores it for 5 s is killed, so a hung program cannot hang the suite.
    void stop();
    // Ends the program at once (SIGKILL; TerminateProcess on Windows), as a task manager would.
    void kill();
#ifndef _WIN32
    void send(int signal) const;
#endif
    // Closes our end of its output, as a reader such as `head` does when it has seen enough.
    void close_output();
    // Reads to the end and returns the exit status.
    int wait();
    const std::string& output() const {
        return output_;
    }
    // Reads what has come; false at the end of the output.
    bool read_some();

private:
    std::string output_;
    std::string raw_;
    std::intptr_t process_ = -1; // pid, or the process handle on Windows
    std::intptr_t pipe_ = -1;
    int status_ = -1;
    bool waited_ = false;
};

// Whether a process (by id) still runs; a zombie counts as ended.
bool process_alive(long pid);

} // namespace corvane::test
