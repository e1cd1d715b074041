#include "common/text.hpp"
#include "engine/engine.hpp"
#include "image_files.hpp"
#include "test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <functional>

namespace corvane::engine {
namespace {

namespace fs = std::filesystem;
using Events = std::vector<std::string>;
using testing::HasSubstr;

// Every event as one word ("line:" with its text), and the stops the test asks for on a line.
class Recorder final : public Observer {
public:
    void firmware(const FirmwareInfo& f) override {
        events.push_back("firmware");
        fingerprint = describe(f);
    }
    void started(const RunStart& s) override {
        events.push_back(std::string("started:") + std::string(s.name));
        cmd = s.cmd;
    }
    void line(std::string_view text) override {
        events.push_back("line:" + std::string(text));
        if (on_line)
            on_line(text);
    }
    void phase(Phase p) override {
        static constexpr const char* NAMES[] = {"connecting",     "erasing", "programming",
                                                "verifying",      "reading", "comparing",
                                                "blank_checking", "done"};
        events.push_back(std::string("phase:") + NAMES[static_cast<int>(p)]);
    }
    void progress(const Progress& p) override {
        events.push_back("progress:" + std::to_string(p.done) + "/" + std::to_string(p.total));
    }
    void finished(const OperationResult&) override { events.push_back("finished"); }

    Events events;
    std::string fingerprint;
    std::vector<std::string> cmd;
    std::function<void(std::string_view)> on_line;
};

class Engine : public testing::Test {
protected:
    test::TempDir dir;
    test::StandIn standin{dir / "bin/openocd"};
    Recorder recorder;
    StopSource stop;

    OperationRequest request(Operation operation) const {
        OperationRequest r;
        r.operation = operation;
        r.probe = {.openocd = path_text(standin.exe()),
                   .interface = "interface/cmsis-dap.cfg",
                   .target = "target/gd32e23x.cfg"};
        r.fit_size = "0x4000";
        return r;
    }
    OperationResult run_request(const OperationRequest& r) {
        return run(r, recorder, stop.token());
    }
    bool temporaries_left() const {
        for (const fs::directory_entry& e : fs::directory_iterator(dir.path()))
            if (test::is_temporary_name(path_text(e.path().filename())))
                return true;
        return false;
    }
};

// Front ends print what they are told in the order it comes: the fingerprint before the
// heading, OpenOCD's lines between the heading and the verdict.
TEST_F(Engine, EventsComeInTheOrderFrontEndsPrintThem) {
    test::write_intel_hex(dir / "app.hex", 0x08000000, {'1', '2', '3', '4'});
    standin.script("line flash size = 16 KiB\nline wrote 4 bytes\nline shutdown command invoked\n"
                   "exit 0\n");
    const Events lines{"line:flash size = 16 KiB", "line:wrote 4 bytes",
                       "line:shutdown command invoked"};
    const struct {
        Operation operation;
        Events expected;
    } cases[] = {
        {Operation::flash,
         {"firmware", "started:flash", "phase:connecting", lines[0], "phase:programming", lines[1],
          "phase:verifying", lines[2], "phase:done", "finished"}},
        {Operation::detect,
         {"started:detect", "phase:connecting", lines[0], lines[1], lines[2], "phase:done",
          "finished"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(operation_row(c.operation).name);
        recorder = Recorder{};
        OperationRequest r = request(c.operation);
        r.firmware = path_text(dir / "app.hex");
        const OperationResult result = run_request(r);
        EXPECT_EQ(recorder.events, c.expected);
        EXPECT_TRUE(result.ok());
        // The command shown is the one that ran.
        ASSERT_FALSE(recorder.cmd.empty());
        EXPECT_EQ(std::vector<std::string>(recorder.cmd.begin() + 1, recorder.cmd.end()),
                  standin.last_run());
        EXPECT_EQ(result.firmware.has_value(), c.operation == Operation::flash);
        if (c.operation == Operation::flash) {
            EXPECT_THAT(recorder.fingerprint, HasSubstr("Intel HEX  4 B  CRC-32 0x9BE3E0A3"));
        }
    }
}

// A page script's marker lines are Corvane's: they drive the phases and progress and become
// the result's facts, and never reach the observer as OpenOCD's lines. The page files live only
// as long as the run.
TEST_F(Engine, PageMarkersBecomeProgressAndFactsNeverLines) {
    test::write_intel_hex(dir / "app.hex", 0x08000000, {'1', '2', '3', '4'});
    standin.script("line flash size = 16 KiB\nline @corvane progress compare 1024 1024\n"
                   "line @corvane differ 0x08000000\nline wrote 1024 bytes\n"
                   "line @corvane progress erase 1024 1024\n"
                   "line @corvane progress program 1024 1024\nline @corvane pages 1 1\n"
                   "line @corvane progress verify 1024 1024\nline @corvane unheard of\n"
                   "line shutdown command invoked\nexit 0\n");
    OperationRequest r = request(Operation::flash);
    r.firmware = path_text(dir / "app.hex");
    r.only_changed = true;
    const OperationResult result = run_request(r);
    EXPECT_EQ(
        recorder.events,
        (Events{"firmware", "started:flash", "phase:connecting", "line:flash size = 16 KiB",
                "phase:comparing", "progress:1024/1024", "line:wrote 1024 bytes", "phase:erasing",
                "progress:1024/1024", "phase:programming", "progress:1024/1024", "phase:verifying",
                "progress:1024/1024", "line:shutdown command invoked", "phase:done", "finished"}));
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(result.notes, std::vector<std::string>{"写入 1/1 页, 0 页未变"});
    EXPECT_EQ(result.pages.differing_pages, std::vector<std::uint32_t>{0x08000000});
    EXPECT_EQ(result.facts.bytes_written, 1024);
    EXPECT_EQ(result.facts.bytes_verified, 1024);
    const std::vector<std::string> ran = standin.last_run();
    const auto plan = std::find_if(ran.begin(), ran.end(), [](const std::string& arg) {
        return arg.starts_with("set corvane_dir ");
    });
    ASSERT_NE(plan, ran.end());
    const std::string folder = plan->substr(17, plan->find('"', 17) - 17);
    EXPECT_THAT(folder, HasSubstr(".corvane-"));
    EXPECT_FALSE(fs::exists(u8path(folder))) << folder;
}

// Erase and program take turns a block at a time: each phase's rate counts only its own time,
// and the first event, with nothing timed yet, says no rate.
TEST(ProgressMeterTest, EachPhaseIsTimedByItsOwnTurns) {
    ProgressMeter meter;
    const auto t0 = ProgressMeter::Clock::now();
    const auto at = [&](double s) {
        return t0 + std::chrono::duration_cast<ProgressMeter::Clock::duration>(
                        std::chrono::duration<double>(s));
    };
    const struct {
        Progress progress;
        double at;
        const char* text;
    } cases[] = {
        {{Phase::comparing, 4096, 4096}, 0.5, "比对  100%"},
        {{Phase::erasing, 4096, 8192}, 1.5, "擦除   50%  4.0 KiB/s  剩余 1 s"},
        {{Phase::programming, 4096, 8192}, 3.5, "编程   50%  2.0 KiB/s  剩余 2 s"},
        {{Phase::erasing, 8192, 8192}, 4.5, "擦除  100%  4.0 KiB/s"},
        {{Phase::programming, 8192, 8192}, 6.5, "编程  100%  2.0 KiB/s"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(meter.see(c.progress, at(c.at)).text, c.text) << c.at;
}

// A failed read never costs the previous file; a completed one replaces it and says where.
TEST_F(Engine, ReadCommitsItsDumpOnlyWhenItCompleted) {
    const struct {
        const char* what;
        std::string script;
        bool ok;
        const char* output;
    } cases[] = {
        {"succeeded",
         "dump NEW\nline dumped 3 bytes in 0.1s\nline shutdown command invoked\n"
         "exit 0\n",
         true, "NEW"},
        {"failed half-way", "dump PART\nline Error: timed out while waiting for target\nexit 1\n",
         false, "PREVIOUS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::write_text(dir / "dump.bin", "PREVIOUS");
        standin.script(c.script);
        OperationRequest r = request(Operation::read);
        r.output = path_text(dir / "dump.bin");
        const OperationResult result = run_request(r);
        EXPECT_EQ(result.ok(), c.ok);
        EXPECT_EQ(test::read_text(dir / "dump.bin"), c.output);
        EXPECT_EQ(result.saved.has_value(), c.ok);
        EXPECT_EQ(!result.notes.empty() && result.notes.back() == "已保存: " + r.output, c.ok);
        EXPECT_FALSE(temporaries_left());
    }
}

#ifndef _WIN32
// A stop that reaches OpenOCD mid-run ends it with the status of the signal that asked; one
// that comes after OpenOCD finished its work changes nothing of what it did: the dump stays.
TEST_F(Engine, StopIsHonouredOnlyWhereItTookEffect) {
    const struct {
        const char* what;
        std::string script;
        const char* stop_at;
        const char* output;
        bool completed;
    } cases[] = {
        {"mid-run", "dump PART\nline started\nsleep 20000\nexit 0\n", "started", "PREVIOUS", false},
        {"after the dump",
         "ignore-term\ndump NEW\nline dumped 3 bytes in 0.1s\n"
         "line shutdown command invoked\nwait-term 20000\nexit 0\n",
         "shutdown command invoked", "NEW", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::write_text(dir / "dump.bin", "PREVIOUS");
        standin.script(c.script);
        StopSource source;
        recorder.on_line = [&](std::string_view line) {
            if (line == c.stop_at)
                source.request(SIGINT);
        };
        OperationRequest r = request(Operation::read);
        r.output = path_text(dir / "dump.bin");
        const OperationResult result = run(r, recorder, source.token());
        EXPECT_EQ(result.status(), 128 + SIGINT);
        EXPECT_EQ(result.verdict.cause, Cause::stopped);
        EXPECT_EQ(result.verdict.completed, c.completed);
        EXPECT_EQ(test::read_text(dir / "dump.bin"), c.output);
        EXPECT_EQ(recorder.events.back(), "finished");
        EXPECT_FALSE(temporaries_left());
    }
}
#endif

// The firmware is read and held to the flash before OpenOCD starts: a refusal starts nothing
// and says why in the cause.
// Only the differing pages are erased before they are written; skipping the erase would
// leave them unwritable (or, by erasing after all, wipe what the user kept).
TEST_F(Engine, AChangedPagesFlashCannotSkipTheErase) {
    test::write_intel_hex(dir / "app.hex", 0x08000000, test::pattern_bytes(64));
    OperationRequest r = request(Operation::flash);
    r.firmware = path_text(dir / "app.hex");
    r.only_changed = true;
    r.erase = false;
    EXPECT_THROW(run_request(r), ArgumentError);
    EXPECT_TRUE(standin.runs().empty());
}

// A probe or chip lost once the flash was being written: the cause names the loss, and the
// hint says the flash is incomplete. Lost before the work began, the flash is as it was.
TEST_F(Engine, ALossWhileWritingSaysTheFlashIsIncomplete) {
    test::write_intel_hex(dir / "app.hex", 0x08000000, test::pattern_bytes(64));
    const struct {
        const char* lines;
        Cause cause;
        bool incomplete;
    } cases[] = {
        {"line flash size = 16 KiB\nline Error: Error on socket 'remote_bitbang_putc': "
         "errno==32, message: Broken pipe.\nexit 1\n",
         Cause::no_probe, true},
        {"line flash size = 16 KiB\nline Error: CMSIS-DAP: connection closed by peer\n"
         "line Error: Error connecting DP: cannot read IDR\nexit 1\n",
         Cause::no_probe, true},
        {"line flash size = 16 KiB\nline Error: Error connecting DP: cannot read IDR\nexit 1\n",
         Cause::target_not_answering, true},
        {"line Error: Error connecting DP: cannot read IDR\nexit 1\n", Cause::target_not_answering,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        standin.script(c.lines);
        OperationRequest r = request(Operation::flash);
        r.firmware = path_text(dir / "app.hex");
        const OperationResult result = run_request(r);
        EXPECT_EQ(result.verdict.cause, c.cause);
        EXPECT_EQ(result.verdict.hint.starts_with("Flash 的擦除或写入没有完成, 内容不完整"),
                  c.incomplete)
            << result.verdict.hint;
    }
}

TEST_F(Engine, FirmwareIsRefusedBeforeOpenOcdStarts) {
    test::write_intel_hex(dir / "big.hex", 0x08003FF0, test::pattern_bytes(32));
    test::write_text(dir / "bad.hex", ":0400000001020304F0\n:00000001FF\n"); // bad checksum
    const struct {
        const char* file;
        Cause cause;
        const char* message_start;
    } cases[] = {
        {"big.hex", Cause::outside_flash,
         "Intel HEX 数据 0x08003FF0-0x0800400F (32 B) 超出 Flash 0x08000000-0x08003FFF"},
        {"bad.hex", Cause::invalid_argument, "无法读取固件, 未启动 OpenOCD: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        recorder = Recorder{};
        OperationRequest r = request(Operation::flash);
        r.firmware = path_text(dir / c.file);
        try {
            run_request(r);
            ADD_FAILURE() << "flashed";
        } catch (const FirmwareRefused& e) {
            EXPECT_EQ(e.cause(), c.cause);
            EXPECT_THAT(e.full_message(), testing::StartsWith(c.message_start));
        }
        EXPECT_TRUE(recorder.events.empty());
        EXPECT_TRUE(standin.runs().empty());
    }
}

} // namespace
} // namespace corvane::engine
