// What the real OpenOCD does to the simulated board's flash, counted by the simulator, and
// boards swapped on the cable between OpenOCD runs, over both probes.
#include "simulator.hpp"

#include <gmock/gmock.h>

#include <memory>

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;
using Args = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kPage = 1024;

class BoardOnTheCable : public testing::TestWithParam<Probe> {
protected:
    TempDir dir;
    OpenOcd openocd;
    std::unique_ptr<Simulator> sim;
    fs::path interface_cfg = dir / "interface.cfg";

    void SetUp() override {
        openocd = openocd_for(GetParam());
        if (openocd.exe.empty())
            GTEST_SKIP() << "OpenOCD is not installed";
        sim = std::make_unique<Simulator>(dir.path(), GetParam(), Args{"--flash-kib", "16"});
        sim->write_interface_cfg(interface_cfg);
    }

    // OpenOCD prints command results and errors on either stream, depending on its version.
    std::string session(const Args& commands, int expected_status = 0) const {
        const RunResult r = run_openocd(openocd, interface_cfg, commands);
        EXPECT_EQ(r.status, expected_status) << r.out << r.err;
        return r.out + r.err;
    }
};

TEST_P(BoardOnTheCable, CountsWhatEachFlashCommandDid) {
    write_bytes(dir / "app.bin", pattern_bytes(3 * kPage, 5));
    const struct {
        const char* command;
        FlashCounters counters;
    } cases[] = {
        {"flash write_image erase app.bin 0x08000000", {3, 0, 3 * kPage / 2, 0}},
        {"flash write_image erase app.bin 0x08000300", {4, 0, 3 * kPage / 2, 0}},
        {"flash erase_sector 0 1 2", {2, 0, 0, 0}},
        {"flash erase_address 0x08000000 0x1000", {4, 0, 0, 0}},
        {"stm32f1x mass_erase 0", {0, 1, 0, 0}},
    };
    for (const auto& c : cases) {
        sim->reset_counters();
        session({"init", "reset halt", c.command});
        EXPECT_EQ(sim->counters(), c.counters) << c.command;
    }
}

TEST_P(BoardOnTheCable, OpenOcdReadsTheUniqueIdAtItsAddress) {
    EXPECT_THAT(session({"init", "mdw 0x1FFFF7AC 3"}),
                HasSubstr("0x1ffff7ac: 32334447 30324532 4d495330"));
    sim.reset();
    sim = std::make_unique<Simulator>(
        dir.path(), GetParam(), Args{"--flash-kib", "16", "--uid", "00112233445566778899AABB"});
    sim->write_interface_cfg(interface_cfg);
    EXPECT_THAT(session({"init", "mdw 0x1FFFF7AC 3"}),
                HasSubstr("0x1ffff7ac: 00112233 44556677 8899aabb"));
}

// A production line: one board programmed, pulled, the next plugged in, the probe never
// restarted.
TEST_P(BoardOnTheCable, BoardsComeAndGoUnderTheSameProbe) {
    write_bytes(dir / "app.bin", pattern_bytes(kPage, 9));
    session({"init", "reset halt", "flash write_image erase app.bin 0x08000000"});

    sim->detach();
    const std::string nothing = session({"init", "mdw 0x1FFFF7AC 3"}, 1);
    EXPECT_THAT(nothing, Not(HasSubstr("0x1ffff7ac:"))) << "a pulled board answered";

    Bytes second(16 * kPage, 0xFF);
    std::copy_n(Bytes{0xDE, 0xC0, 0xAD, 0x0B}.begin(), 4, second.begin());
    write_bytes(dir / "second board.bin", second);
    sim->attach({.flash_file = dir / "second board.bin", .uid = "0a0b0c0d0e0f101112131415"});
    const std::string seen = session({"init", "mdw 0x1FFFF7AC 3", "mdw 0x08000000"});
    EXPECT_THAT(seen, HasSubstr("0x1ffff7ac: 0a0b0c0d 0e0f1011 12131415"));
    EXPECT_THAT(seen, HasSubstr("0x08000000: 0badc0de"));

    // The first board kept what it was programmed with.
    sim->attach({.flash_file = dir / "sim-flash.bin"});
    session({"init", "reset halt", "verify_image app.bin 0x08000000"});
}

INSTANTIATE_TEST_SUITE_P(Probes, BoardOnTheCable,
                         testing::Values(Probe::JtagBitbang, Probe::SwdCmsisDap),
                         [](const testing::TestParamInfo<Probe>& probe) {
                             return probe_name(probe.param);
                         });

} // namespace
} // namespace corvane::test
