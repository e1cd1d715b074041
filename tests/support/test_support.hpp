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
// replace or add to the inherited environment.
RunResult run_program(const std::filesystem::path& exe, const std::vector<std::string>& args,
                      const std::filesystem::path& cwd = {},
                      const std::vector<std::string>& env = {});

} // namespace corvane::test
