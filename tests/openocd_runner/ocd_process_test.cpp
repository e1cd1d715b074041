#include "common/text.hpp"
#include "openocd_runner/ocd_process.hpp"
#include "openocd_runner/process.hpp"
#include "test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace corvane::openocd_runner {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using testing::StartsWith;

Lines split_all(const std::vector<std::string>& chunks) {
    Lines lines;
    LineSplitter splitter([&](std::string line) { lines.push_back(std::move(line)); });
    for (const std::string& chunk : chunks)
        splitter.feed(chunk);
    splitter.finish();
    return lines;
}

struct SplitCase {
    const char* what;
    std::vector<std::string> chunks;
    Lines expected;
};

class Splitting : public testing::TestWithParam<SplitCase> {};

TEST_P(Splitting, GivesTheLinesUsersSee) {
    EXPECT_EQ(split_all(GetParam().chunks), GetParam().expected) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Splitting,
    testing::Values(
        SplitCase{"line ends", {"a\nb\rc\r\nd"}, {"a", "b", "c", "d"}},
        SplitCase{"CR LF split across reads", {"a\r", "\nb\n"}, {"a", "b"}},
        SplitCase{"line split across reads", {"ab", "c\n", "d"}, {"abc", "d"}},
        SplitCase{"CR progress", {"10%\r20%\r30%\n"}, {"10%", "20%", "30%"}},
        SplitCase{"colour codes", {"\x1b[32mInfo : ok\x1b[0m\n"}, {"Info : ok"}},
        SplitCase{"cursor codes", {"\x1b[2K\x1b[1;31mError\x1b[m\n"}, {"Error"}},
        SplitCase{"incomplete code kept", {"\x1b[12 x\n"}, {"\x1b[12 x"}},
        SplitCase{"blank lines dropped", {"\n\n  \n\t\nx\n\x1b[0m\n"}, {"x"}},
        SplitCase{"leading blanks kept", {"  lead\n"}, {"  lead"}},
        SplitCase{"invalid UTF-8",
                  {"a\xff\xfe"
                   "b\n"},
                  {"a\xEF\xBF\xBD\xEF\xBF\xBD"
                   "b"}},
        SplitCase{"truncated sequence is one replacement", {"\xE4\xB8x\n"}, {"\xEF\xBF\xBDx"}},
        SplitCase{"character split across reads", {"\xE4\xB8", "\xAD\xE6\x96\x87\n"}, {"中文"}},
        SplitCase{"overlong encoding rejected", {"\xC0\xAF\n"}, {"\xEF\xBF\xBD\xEF\xBF\xBD"}}));

// A stand-in in its own directory, run as a job.
struct JobTest : testing::Test {
    test::TempDir dir;
    test::StandIn standin{dir / "bin/openocd"};

    Lines cmd() const { return {path_text(standin.exe()), "-f", "x.cfg"}; }
};

TEST_F(JobTest, DeliversCleanLinesAndTheStatus) {
    standin.script("line \\e[32mInfo : started\\e[0m\n"
                   "out 10%\\r20%\\r\\n\n"
                   "err Error: on stderr\\n\n"
                   "line \n"
                   "line   two blanks\n"
                   "out bad \\xff byte\\n\n"
                   "out no final newline\n"
                   "exit 3\n");
    const auto r = OcdProcess::run_sync(cmd());
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.lines, (Lines{"Info : started", "10%", "20%", "Error: on stderr", "  two blanks",
                              "bad \xEF\xBF\xBD byte", "no final newline"}));
    EXPECT_EQ(standin.last_run(), (Lines{"-f", "x.cfg"}));
}

// The arguments the child sees are the ones given, whatever they hold; on Windows this is
// the round trip through one command line and the C runtime's way of splitting it.
TEST_F(JobTest, ArgumentsArriveIntact) {
    standin.script("exit 0\n");
    const Lines args = {"",
                        "two words",
                        "tab\there",
                        "\"quoted\"",
                        "inner \"quote\" and blank",
                        "trailing\\",
                        "trailing blank\\",
                        "back\\\\\"slash",
                        "C:\\dir with blank\\",
                        "中文 路径\\固件.bin",
                        "init; reset halt; flash write_image erase \"a b.bin\" 0x08000000; exit"};
    Lines cmd{path_text(standin.exe())};
    cmd.insert(cmd.end(), args.begin(), args.end());
    const auto r = OcdProcess::run_sync(cmd);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(standin.last_run(), args);
}

TEST_F(JobTest, ABurstArrivesCompleteAndInOrder) {
    standin.script("burst 100000\nexit 0\n");
    const auto r = OcdProcess::run_sync(cmd());
    EXPECT_EQ(r.status, 0) << (r.lines.empty() ? "" : r.lines.front());
    ASSERT_EQ(r.lines.size(), 100000u);
    for (std::size_t i = 0; i < r.lines.size(); i += 9973)
        EXPECT_EQ(r.lines[i], "line " + std::to_string(i));
    EXPECT_EQ(r.lines.back(), "line 99999");
}

TEST_F(JobTest, StartFailuresAreALineAndMinusOne) {
    test::write_text(dir / "text", "not a program\n");
    fs::permissions(dir / "text", fs::perms::owner_all);
    test::write_text(dir / "noexec", "x");
    for (const fs::path& exe : {dir / "missing", dir / "text", dir / "noexec", dir.path()}) {
        const auto r = OcdProcess::run_sync({path_text(exe)});
        EXPECT_EQ(r.status, -1) << exe;
        ASSERT_EQ(r.lines.size(), 1u) << exe;
        EXPECT_THAT(r.lines[0], StartsWith("启动 OpenOCD 失败: ")) << exe;
        // The system's reason names the program, with no placeholder left in it.
        EXPECT_THAT(r.lines[0], testing::HasSubstr(path_text(exe)));
        EXPECT_THAT(r.lines[0], testing::Not(testing::HasSubstr("%1")));
    }
}

#ifndef _WIN32
// The system's "No such file or directory" for a file that is there would send the user
// looking for the wrong thing.
TEST_F(JobTest, AScriptWithAMissingInterpreterIsNotReportedMissing) {
    test::write_text(dir / "script", "#!/no/such/interpreter\n");
    fs::permissions(dir / "script", fs::perms::owner_all);
    const auto r = OcdProcess::run_sync({path_text(dir / "script")});
    EXPECT_EQ(r.status, -1);
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.lines[0],
              "启动 OpenOCD 失败: " + path_text(dir / "script") +
                  ": 文件存在, 但它第一行指定的解释器找不到 (No such file or directory)");
}
#endif

// Output without any line end is shown as it comes, in pieces, and never held whole.
TEST(LineSplitterLimits, ALineWithoutEndIsDeliveredInPieces) {
    Lines pieces;
    LineSplitter splitter([&](std::string line) { pieces.push_back(std::move(line)); });
    const std::size_t max = LineSplitter::MAX_LINE_BYTES;
    for (int i = 0; i < 5; ++i)
        splitter.feed(std::string(max / 2, 'x'));
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].size(), max);
    // A cut never splits a character.
    splitter.feed(std::string(max / 2 - 1, 'y') + "中中");
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[2], std::string(max / 2, 'x') + std::string(max / 2 - 1, 'y'));
    splitter.finish();
    EXPECT_EQ(pieces.back(), "中中");
}

// With a line callback the caller has each line; keeping them all again would let a flood of
// output take all memory.
TEST_F(JobTest, LinesHandedOverAreNotKeptAsWell) {
    standin.script("burst 1000\nexit 0\n");
    std::size_t seen = 0;
    const auto r = OcdProcess::run_sync(cmd(), [&](const std::string&) { ++seen; });
    EXPECT_EQ(seen, 1000u);
    EXPECT_TRUE(r.lines.empty());
}

// About three times the bound: enough to overflow it, little enough for Wine's slow pipes on a
// busy machine.
TEST_F(JobTest, CapturedOutputIsBounded) {
    standin.script("burst 20000\nexit 0\n");
    const auto r = run_captured(cmd(), std::chrono::seconds(20));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out.size(), MAX_CAPTURED_BYTES);
#ifdef _WIN32
    EXPECT_TRUE(r->out.starts_with("line 0\r\nline 1\r\n")); // the stand-in's text mode
#else
    EXPECT_TRUE(r->out.starts_with("line 0\nline 1\n"));
#endif
}

// Collects callbacks and lets the test wait for them.
struct Recorder {
    std::mutex mutex;
    std::condition_variable cv;
    Lines lines;
    std::vector<int> done;
    bool line_after_done = false;

    OcdProcess::LineCallback on_line() {
        return [this](const std::string& line) {
            std::lock_guard lock(mutex);
            line_after_done |= !done.empty();
            lines.push_back(line);
            cv.notify_all();
        };
    }
    OcdProcess::DoneCallback on_done() {
        return [this](int status) {
            std::lock_guard lock(mutex);
            done.push_back(status);
            cv.notify_all();
        };
    }
    template <class Pred> void wait_for(Pred pred) {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return pred(*this); });
    }
};

TEST_F(JobTest, TerminateEndsARunningChild) {
    standin.script("line started\nsleep 20000\nline never\n");
    auto rec = std::make_shared<Recorder>();
    OcdProcess job(cmd(), rec->on_line(), rec->on_done());
    EXPECT_FALSE(job.running());
    job.terminate(); // before the start: no effect
    job.start();
    rec->wait_for([](Recorder& r) { return !r.lines.empty(); });
    EXPECT_TRUE(job.running());
    job.terminate();
    rec->wait_for([](Recorder& r) { return !r.done.empty(); });
#ifdef _WIN32
    EXPECT_EQ(rec->done, std::vector<int>{1}); // TerminateProcess with exit code 1
#else
    EXPECT_EQ(rec->done, std::vector<int>{SIGNAL_STATUS_BASE + 15});
#endif
    EXPECT_EQ(rec->lines, Lines{"started"});
    EXPECT_FALSE(rec->line_after_done);
    job.terminate(); // after the end: no effect
}

// Runs a started job until it is done or LIMIT has passed; true when it ended in time.
bool ends_within(const OcdProcess& job, std::chrono::seconds limit = std::chrono::seconds(10)) {
    return job.wait_for(limit);
}

// OpenOCD notes SIGTERM and goes on with its script; a stop must still end it, and soon.
TEST_F(JobTest, AStopEndsAChildThatGoesOnAfterIt) {
    standin.script("ignore-term\nline started\nsleep 20000\nexit 0\n");
    auto rec = std::make_shared<Recorder>();
    OcdProcess job(cmd(), rec->on_line(), rec->on_done());
    job.start();
    rec->wait_for([](Recorder& r) { return !r.lines.empty(); });
    job.terminate();
    ASSERT_TRUE(ends_within(job)) << "the stopped child is still running";
    EXPECT_EQ(job.status(), STOPPED_STATUS);
    EXPECT_EQ(rec->done, std::vector<int>{STOPPED_STATUS});
}

// Even a child that finished its script after the stop (status 0) did not do what was asked
// of it undisturbed: the run is a failure.
TEST_F(JobTest, AStoppedRunIsNeverASuccess) {
    standin.script("ignore-term\nline started\nwait-term 20000\nexit 0\n");
    auto rec = std::make_shared<Recorder>();
    OcdProcess job(cmd(), rec->on_line(), rec->on_done());
    job.start();
    rec->wait_for([](Recorder& r) { return !r.lines.empty(); });
    job.terminate();
    ASSERT_TRUE(ends_within(job));
    EXPECT_EQ(job.status(), STOPPED_STATUS);
}

// A stop in the moment between start() and the child's start is not lost.
TEST_F(JobTest, AStopRightAfterTheStartTakesEffect) {
    standin.script("line started\nsleep 20000\nexit 0\n");
    OcdProcess job(cmd(), {}, {});
    job.start();
    job.terminate();
    ASSERT_TRUE(ends_within(job)) << "the stop was lost";
    EXPECT_EQ(job.status(), STOPPED_STATUS);
}

#ifndef _WIN32
// A stop that comes after the child has exited on its own, while its last lines are still being
// passed on, stops nothing: the run keeps its own status.
TEST_F(JobTest, AStopAfterTheChildExitedStopsNothing) {
    standin.script("pid\nline last\nexit 1\n");
    OcdProcess* running = nullptr;
    bool exited = false;
    OcdProcess job(cmd(),
                   [&](const std::string& line) {
                       if (!line.starts_with("pid "))
                           return;
                       // The child is ours: wait until it has exited, without reaping it.
                       const auto pid = static_cast<id_t>(std::stol(line.substr(4)));
                       const auto deadline =
                           std::chrono::steady_clock::now() + std::chrono::seconds(10);
                       siginfo_t info{};
                       while (!exited && std::chrono::steady_clock::now() < deadline) {
                           info.si_pid = 0;
                           exited = waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                                    info.si_pid == static_cast<pid_t>(pid);
                           std::this_thread::sleep_for(std::chrono::milliseconds(1));
                       }
                       running->terminate();
                   },
                   {});
    running = &job;
    job.start();
    ASSERT_TRUE(ends_within(job));
    EXPECT_TRUE(exited);
    EXPECT_FALSE(job.stopped());
    EXPECT_EQ(job.status(), 1);
}
#endif

// A program that OpenOCD started may hold the output pipe open long after OpenOCD has gone.
TEST_F(JobTest, TheJobEndsWhenTheChildEndsThoughItsPipeStaysOpen) {
    standin.script("hold 20000\nline done\nexit 3\n");
    auto rec = std::make_shared<Recorder>();
    OcdProcess job(cmd(), rec->on_line(), rec->on_done());
    job.start();
    ASSERT_TRUE(ends_within(job, std::chrono::seconds(5))) << "waiting for the pipe to close";
    EXPECT_EQ(job.status(), 3);
    EXPECT_EQ(rec->lines, Lines{"done"});
}

TEST_F(JobTest, DoneComesOnceAfterTheLastLine) {
    standin.script("burst 2000\nexit 7\n");
    auto rec = std::make_shared<Recorder>();
    {
        OcdProcess job(cmd(), rec->on_line(), rec->on_done());
        job.start();
    } // the worker outlives the job object
    rec->wait_for([](Recorder& r) { return !r.done.empty(); });
    EXPECT_EQ(rec->done, std::vector<int>{7});
    EXPECT_EQ(rec->lines.size(), 2000u);
    EXPECT_FALSE(rec->line_after_done);
}

#ifdef _WIN32
// An inheritable handle of ours (here a pipe's writing end, as another job starting its child
// at the same moment would hold) must not end up in the child: the pipe would then stay open
// for as long as the child runs.
TEST_F(JobTest, ChildInheritsNoHandle) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inherit, 0));
    standin.script("line started\nsleep 20000\n");
    auto rec = std::make_shared<Recorder>();
    OcdProcess job(cmd(), rec->on_line(), rec->on_done());
    job.start();
    rec->wait_for([](Recorder& r) { return !r.lines.empty(); });
    CloseHandle(write_end);
    DWORD available = 0;
    const BOOL writer_left = PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr);
    const DWORD err = GetLastError();
    CloseHandle(read_end);
    job.terminate();
    rec->wait_for([](Recorder& r) { return !r.done.empty(); });
    EXPECT_FALSE(writer_left) << "the child holds a copy of the pipe's writing end";
    EXPECT_EQ(err, static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

// Open handles of this process, counted by probing (GetProcessHandleCount is not kept by every
// Windows implementation); handle values are small multiples of 4.
int open_handles() {
    int count = 0;
    DWORD flags = 0;
    for (std::uintptr_t value = 4; value < 4 * 8192; value += 4)
        count += GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) ? 1 : 0;
    return count;
}

TEST_F(JobTest, RunsLeaveNoHandleOpen) {
    standin.script("line x\n");
    OcdProcess::run_sync(cmd()); // the first run sets up what the process keeps anyway
    run_captured(cmd(), std::chrono::seconds(5));
    const int before = open_handles();
    for (int i = 0; i < 8; ++i) {
        OcdProcess::run_sync(cmd());
        run_captured(cmd(), std::chrono::seconds(5));
        run_captured(cmd(), std::chrono::milliseconds(0)); // killed at once
    }
    // A handle leaked per run would add at least 8; fewer is the runtime's own coming and going
    // (Wine's, here, varies by a handle or two between counts).
    EXPECT_LT(open_handles(), before + 8);
}
#else
TEST_F(JobTest, ChildInheritsNoDescriptorAndLeavesNoZombie) {
    // Deliberately without O_CLOEXEC, and high above what the child opens for itself.
    const int opened = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(opened, 0);
    const int leaked = ::dup2(opened, 100);
    ::close(opened);
    standin.script("fds\n");
    const auto r = OcdProcess::run_sync(cmd());
    ::close(leaked);
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.lines, testing::Not(testing::Contains("fd 100")));
    int status = 0;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}
#endif

} // namespace
} // namespace corvane::openocd_runner
