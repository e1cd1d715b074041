// One OpenOCD kept open for the probe and asked one command at a time over its Tcl server, through
// the real OpenOCD on both simulated probes: the engine's operations in it, what reaches the
// observer, and how it ends.
#include "engine/run.hpp"
#include "openocd_runner/ocd_session.hpp"
#include "openocd_runner/process_status.hpp"
#include "simulator.hpp"

#include <gmock/gmock.h>

#include <memory>
#include <mutex>

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
namespace ocd = openocd_runner;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;
using Args = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;
using Outcome = ocd::OcdSession::Outcome;

constexpr std::size_t kFlash = 64 * 1024;

struct Heard : engine::Observer {
    std::vector<std::string> lines;
    void line(std::string_view text) override { lines.emplace_back(text); }
    std::size_t starting_with(std::string_view start) const {
        return static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& l) { return l.starts_with(start); }));
    }
};

class SessionOnTheCable : public testing::TestWithParam<Probe> {
protected:
    TempDir dir;
    OpenOcd openocd;
    std::unique_ptr<Simulator> sim;
    fs::path interface_cfg = dir / "interface.cfg";
    engine::StopSource stop;
    // What the session's sink heard, from the session's reader thread; declared before the
    // session, so that it outlives the lines OpenOCD prints as the session ends.
    std::mutex lines_mutex;
    std::vector<std::string> lines;
    std::unique_ptr<ocd::OcdSession> session;

    void SetUp() override {
        openocd = openocd_for(GetParam());
        if (openocd.exe.empty())
            GTEST_SKIP() << "OpenOCD is not installed";
        plug({});
    }

    void plug(const Args& options) {
        session.reset();
        sim.reset();
        sim = std::make_unique<Simulator>(dir.path(), GetParam(), options);
        sim->write_interface_cfg(interface_cfg);
        session = std::make_unique<ocd::OcdSession>(ocd::build_cmd(probe(), ocd::session_setup()));
        session->set_sink([this](std::string line) {
            const std::lock_guard lock(lines_mutex);
            lines.push_back(std::move(line));
        });
        ASSERT_TRUE(session->open({}));
    }

    std::vector<std::string> heard_lines() {
        const std::lock_guard lock(lines_mutex);
        return lines;
    }

    ocd::ProbeConfig probe() const {
        ocd::ProbeConfig p;
        p.openocd = openocd.exe.string();
        p.scripts = openocd.scripts.string();
        p.interface = interface_cfg.string();
        p.target = "target/gd32e23x.cfg";
        return p;
    }

    engine::OperationResult flash(const fs::path& image, Heard& heard) {
        engine::OperationRequest request;
        request.operation = engine::Operation::flash;
        request.firmware = image.string();
        request.base = "0x08000000";
        request.fit_size = "0x10000";
        engine::Prepared prepared = engine::prepare(request, heard);
        engine::attach_probe(prepared, probe());
        return engine::execute_in(std::move(prepared), *session, heard, stop.token());
    }
};

// Ten images, one after another, each checked, erased, written and verified in the same OpenOCD:
// each run's results reach the observer as a run of its own prints them, and none of the
// session's own requests do.
TEST_P(SessionOnTheCable, ProgramsTenTimesInOneOpenOcd) {
    ASSERT_EQ(session->run("set corvane_test_first 1", {}), Outcome::ok);
    Heard heard;
    for (int i = 0; i < 10; ++i) {
        const fs::path image = dir / ("app" + std::to_string(i) + ".bin");
        write_bytes(image, pattern_bytes(256, static_cast<std::uint8_t>(i)));
        const engine::OperationResult result = flash(image, heard);
        ASSERT_TRUE(result.ok()) << i << ": " << result.verdict.hint;
        ASSERT_TRUE(session->alive());
    }
    EXPECT_EQ(heard.starting_with("wrote 256 bytes"), 10u);
    EXPECT_EQ(heard.starting_with("verified 256 bytes"), 10u);
    for (const std::string& line : heard.lines)
        EXPECT_THAT(line, Not(HasSubstr("corvane_r"))) << "a request of the session's own";
    EXPECT_EQ(
        session->run("if {![info exists corvane_test_first]} {error {OpenOCD restarted}}", {}),
        Outcome::ok);
    session.reset();
    Bytes expected = pattern_bytes(256, 9);
    expected.resize(kFlash, 0xFF);
    EXPECT_EQ(read_bytes(dir / "sim-flash.bin"), expected);
}

// A failing command is said as OpenOCD says it in a run of its own, and the session stays open.
TEST_P(SessionOnTheCable, AFailedCommandIsSaidAndTheSessionGoesOn) {
    EXPECT_EQ(session->run("error {not a GD32E23x (device id 0x00000440)}", {}), Outcome::failed);
    EXPECT_EQ(session->run("expr {6 * 7}", {}), Outcome::ok);
    // Braces, brackets and dollars in a command reach OpenOCD as they were written.
    EXPECT_EQ(session->run("set corvane_test {a [b] $c {d}}", {}), Outcome::ok);
    ASSERT_TRUE(session->sync({}));
    const std::vector<std::string> said = heard_lines();
    EXPECT_THAT(said, Contains("not a GD32E23x (device id 0x00000440)"));
    EXPECT_THAT(said, Contains("42"));
    EXPECT_THAT(said, Contains("a [b] $c {d}"));
    for (const std::string& line : said)
        EXPECT_THAT(line, Not(HasSubstr("corvane-"))) << "a request of the session's own";
    EXPECT_TRUE(session->alive());
}

// The chip checks before the first flash command stay: another chip is left as it was.
TEST_P(SessionOnTheCable, AnotherChipIsRefusedBeforeItsFlashIsTouched) {
    plug({"--device-id", "0x10006440"});
    write_bytes(dir / "app.bin", pattern_bytes(1024, 1));
    sim->reset_counters();
    Heard heard;
    const engine::OperationResult result = flash(dir / "app.bin", heard);
    EXPECT_EQ(result.verdict.cause, Cause::wrong_chip) << result.verdict.hint;
    EXPECT_EQ(sim->counters(), FlashCounters{});
}

// OpenOCD that ends, or a request that runs out of time, ends the session with OpenOCD.
TEST_P(SessionOnTheCable, EndsWithItsOpenOcd) {
    EXPECT_EQ(session->run("shutdown", {}), Outcome::ended);
    EXPECT_FALSE(session->alive());
    EXPECT_EQ(session->status(), 0);

    plug({});
    const ocd::SessionWait soon{{}, std::chrono::steady_clock::now()};
    EXPECT_EQ(session->run("sleep 30000", soon), Outcome::ended);
    EXPECT_FALSE(session->alive());
    EXPECT_TRUE(session->timed_out());
    EXPECT_EQ(session->status(), ocd::STOPPED_STATUS);
}

INSTANTIATE_TEST_SUITE_P(Probes, SessionOnTheCable,
                         testing::Values(Probe::JtagBitbang, Probe::SwdCmsisDap),
                         [](const testing::TestParamInfo<Probe>& probe) {
                             return probe_name(probe.param);
                         });

} // namespace
} // namespace corvane::test
