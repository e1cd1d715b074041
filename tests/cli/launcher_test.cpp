// The Windows release pair: corvane.com (console launcher) beside a GUI-subsystem corvane.exe.
#include "common/text.hpp"
#include "test_support.hpp"

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using testing::HasSubstr;
using testing::StartsWith;

class Launcher : public testing::Test {
protected:
    TempDir home;
    fs::path launcher = home / "corvane.com";
    fs::path program = home / "corvane.exe";
    StandIn bundled{home / "toolchain/openocd/bin/openocd.exe"};
    std::vector<std::string> no_path{"PATH=" + path_text(home / "empty-path")};

    Launcher() {
        fs::copy_file(CORVANE_LAUNCHER, launcher);
        fs::copy_file(CORVANE_EXE, program);
        fs::create_directories(home / "toolchain/openocd/openocd/scripts");
        fs::create_directories(home / "empty-path");
        write_bytes(home / "app.bin", pattern_bytes(100));
    }

    RunResult run(const fs::path& exe, const Args& args) const {
        return run_program(exe, args, home.path(), no_path);
    }
};

struct PassCase {
    const char* what;
    Args args;
    const char* script; // for the stand-in OpenOCD; none: it is not a program
    int status;
    std::string out_start;
    std::string err_start;
};

class PassesThrough : public Launcher, public testing::WithParamInterface<PassCase> {};

// What the launcher gives back is what corvane.exe gives when started on its own.
TEST_P(PassesThrough, StatusAndOutput) {
    const PassCase& c = GetParam();
    if (c.script)
        bundled.script(c.script);
    else
        write_text(bundled.exe(), "broken");
    const RunResult direct = run(program, c.args);
    const RunResult launched = run(launcher, c.args);
    for (const RunResult* r : {&direct, &launched}) {
        const std::string who =
            std::string(c.what) + (r == &direct ? ", corvane.exe" : ", corvane.com");
        EXPECT_EQ(r->status, c.status) << who;
        EXPECT_THAT(r->out, StartsWith(c.out_start)) << who;
        EXPECT_THAT(r->err, StartsWith(c.err_start)) << who;
    }
    EXPECT_EQ(launched.out, direct.out) << c.what;
    EXPECT_EQ(launched.err, direct.err) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PassesThrough,
    testing::Values(
        PassCase{"pad", {"--pad", "app.bin"}, "", 0, "补齐完成: app_pad.bin\n", ""},
        PassCase{"failure", {"--pad", "none.bin"}, "", 1, "", "找不到输入文件: none.bin\n"},
        PassCase{"usage error", {"--detect", "--reset"}, "", 2, "", "Usage: corvane"},
        PassCase{"OpenOCD status", {"--detect"}, "line found it\nexit 7\n", 7, "工具链: ", ""},
        PassCase{"OpenOCD cannot start", {"--detect"}, nullptr, -1, "工具链: ", ""}));

// The launcher hands on its command line as the user typed it.
TEST_F(Launcher, ArgumentsArriveUnchanged) {
    bundled.script("exit 0\n");
    const std::string firmware = "固件 目录\\app \"v1\".bin\\";
    const RunResult r = run(launcher, {"--flash", firmware, "--no-verify", "--speed", "1000"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(bundled.last_run(),
                testing::Contains("flash write_image erase \"固件 目录/app \\\"v1\\\".bin/\""));
    EXPECT_THAT(bundled.last_run(), testing::Contains("adapter speed 1000"));
}

// A console user sees each line as it comes, and the launcher waits for corvane.exe.
TEST_F(Launcher, OutputArrivesLive) {
    bundled.script("line first\nsleep 3000\nline second\nexit 3\n");
    LiveProgram corvane(launcher, {"--detect"}, home.path());
    ASSERT_TRUE(corvane.read_until("first\n")) << corvane.output();
    EXPECT_TRUE(corvane.running()) << "the launcher ended before corvane.exe";
    EXPECT_EQ(corvane.output().find("second"), std::string::npos);
    EXPECT_EQ(corvane.wait(), 3);
    EXPECT_THAT(corvane.output(), testing::EndsWith("first\nsecond\n"));
}

// Whether a process started from this program file is running.
bool running_from(const fs::path& exe) {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    bool found = false;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && !found;
         more = Process32NextW(snapshot, &entry)) {
        const HANDLE process =
            OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        if (!process)
            continue;
        wchar_t name[MAX_PATH];
        DWORD size = MAX_PATH;
        std::error_code ec;
        if (QueryFullProcessImageNameW(process, 0, name, &size))
            found = fs::equivalent(fs::path(std::wstring(name, size)), exe, ec);
        CloseHandle(process);
    }
    CloseHandle(snapshot);
    return found;
}

bool ends_within(const fs::path& exe, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (running_from(exe)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// However the launcher goes (a closed console, Task Manager), corvane.exe and the OpenOCD it
// started go with it, so the probe is never left held.
TEST_F(Launcher, TakesCorvaneAndOpenOcdWithIt) {
    bundled.script("line flashing\nsleep 60000\nexit 0\n");
    LiveProgram corvane(launcher, {"--detect"}, home.path());
    ASSERT_TRUE(corvane.read_until("flashing\n")) << corvane.output();
    ASSERT_TRUE(running_from(bundled.exe()));
    corvane.stop();
    EXPECT_TRUE(ends_within(bundled.exe(), std::chrono::seconds(10)))
        << "OpenOCD outlived the launcher";
    EXPECT_TRUE(ends_within(program, std::chrono::seconds(10)))
        << "corvane.exe outlived the launcher";
}

TEST_F(Launcher, FailsPlainlyWithoutItsProgram) {
    fs::remove(program);
    RunResult r = run(launcher, {"--help"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, StartsWith("无法启动 " + path_text(program) + ": "));
    EXPECT_GT(r.err.size(), ("无法启动 " + path_text(program) + ": \n").size());

    // Named .exe it would start itself over and over; it refuses instead.
    const fs::path renamed = home / "corvane2.exe";
    fs::copy_file(launcher, renamed);
    r = run(renamed, {"--help"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(".com"));
}

} // namespace
} // namespace corvane::test
