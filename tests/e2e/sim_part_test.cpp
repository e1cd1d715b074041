// The simulated GD32E230's part-specific behaviour as the real OpenOCD meets it, over both
// probes: flash size, option bytes and read protection, another chip, no chip at all.
#include "simulator.hpp"

#include <gmock/gmock.h>

#include <memory>

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using Args = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;

class SimulatedPart : public testing::TestWithParam<Probe> {
protected:
    TempDir dir;
    OpenOcd openocd;
    std::unique_ptr<Simulator> sim;
    fs::path interface_cfg = dir / "interface.cfg";
    fs::path flash_file = dir / "sim-flash.bin";

    void SetUp() override {
        openocd = openocd_for(GetParam());
        if (openocd.exe.empty())
            GTEST_SKIP() << "OpenOCD is not installed";
    }

    void start(const Args& options = {}) {
        sim.reset(); // one chip at a time on this flash file
        sim = std::make_unique<Simulator>(dir.path(), GetParam(), options);
        sim->write_interface_cfg(interface_cfg);
    }

    // One OpenOCD session: the chip keeps its state from one to the next, as on a board.
    RunResult session(const Args& commands) const {
        return run_openocd(openocd, interface_cfg, commands);
    }
};

TEST_P(SimulatedPart, OptionsReadShowsTheReadProtection) {
    const struct {
        Args options;
        const char* shown;
    } cases[] = {{{}, "read protection: off"}, {{"--read-protected"}, "read protection: on"}};
    for (const auto& c : cases) {
        start(c.options);
        const RunResult r = session({"init", "reset halt", "stm32f1x options_read 0"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.shown));
    }
}

TEST_P(SimulatedPart, AProtectedChipRefusesToBeReadWrittenOrErased) {
    const Bytes firmware = pattern_bytes(0x10000, 3);
    write_bytes(flash_file, firmware);
    write_bytes(dir / "app.bin", pattern_bytes(512, 7));
    start({"--read-protected"});

    const RunResult read = session({"init", "reset halt", "dump_image out.bin 0x08000000 0x400"});
    EXPECT_NE(read.status, 0);
    EXPECT_THAT(read.err, HasSubstr("Failed to read memory at 0x0800"));

    for (const char* change :
         {"flash write_image erase app.bin 0x08000000", "flash erase_address 0x08000000 0x10000",
          "flash erase_address 0x08000400 0x400"}) {
        const RunResult r = session({"init", "reset halt", change});
        EXPECT_NE(r.status, 0) << change;
        EXPECT_THAT(r.err, HasSubstr("stm32x device protected")) << change;
    }
    sim.reset();
    EXPECT_EQ(read_bytes(flash_file), firmware);
}

TEST_P(SimulatedPart, LockTakesEffectAtResetAndUnlockErasesTheFlash) {
    const Bytes firmware = pattern_bytes(0x10000, 5);
    write_bytes(flash_file, firmware);
    start();

    // The new option bytes are loaded at the next reset, not before.
    const RunResult lock = session(
        {"init", "reset halt", "stm32f1x lock 0", "dump_image before-reset.bin 0x08000000 0x400"});
    EXPECT_EQ(lock.status, 0) << lock.err;
    EXPECT_THAT(lock.err, HasSubstr("stm32x locked"));
    EXPECT_EQ(read_bytes(dir / "before-reset.bin"),
              Bytes(firmware.begin(), firmware.begin() + 0x400));

    const RunResult locked = session({"init", "reset halt", "stm32f1x options_read 0",
                                      "dump_image locked.bin 0x08000000 0x400"});
    EXPECT_THAT(locked.err, HasSubstr("read protection: on"));
    EXPECT_THAT(locked.err, HasSubstr("Failed to read memory"));
    EXPECT_NE(locked.status, 0);

    const RunResult unlock = session({"init", "reset halt", "stm32f1x unlock 0"});
    EXPECT_EQ(unlock.status, 0) << unlock.err;
    EXPECT_THAT(unlock.err, HasSubstr("stm32x unlocked"));

    const RunResult unlocked = session({"init", "reset halt", "stm32f1x options_read 0",
                                        "dump_image unlocked.bin 0x08000000 0x10000"});
    EXPECT_EQ(unlocked.status, 0) << unlocked.err;
    EXPECT_THAT(unlocked.err, HasSubstr("read protection: off"));
    EXPECT_EQ(read_bytes(dir / "unlocked.bin"), Bytes(0x10000, 0xFF));
}

TEST_P(SimulatedPart, ReportsItsFlashSizeAndFaultsPastTheEnd) {
    for (const unsigned kib : {16u, 32u, 64u}) {
        fs::remove(flash_file);
        start({"--flash-kib", std::to_string(kib)});
        const std::uint32_t end = 0x08000000 + kib * 1024;
        const RunResult probe =
            session({"init", "reset halt", "flash probe 0",
                     "dump_image last.bin " + std::to_string(end - 0x400) + " 0x400"});
        EXPECT_EQ(probe.status, 0) << probe.err;
        EXPECT_THAT(probe.err, HasSubstr("flash size = " + std::to_string(kib) + " KiB"));

        const RunResult past =
            session({"init", "reset halt", "dump_image past.bin " + std::to_string(end) + " 4"});
        EXPECT_NE(past.status, 0) << kib << " KiB";
        EXPECT_THAT(past.err, HasSubstr("Failed to read memory")) << kib << " KiB";
    }
}

TEST_P(SimulatedPart, ShowsAnotherChipsDeviceId) {
    start({"--device-id", "0x10006444"}); // an STM32F03x
    const RunResult stm32 = session({"init", "reset halt", "flash probe 0"});
    EXPECT_THAT(stm32.err, HasSubstr("device id = 0x10006444"));

    start({"--device-id", "0x12345678"}); // no family OpenOCD knows
    const RunResult unknown = session({"init", "reset halt", "flash probe 0"});
    EXPECT_NE(unknown.status, 0);
    EXPECT_THAT(unknown.err, HasSubstr("Cannot identify target as a STM32 family"));
}

TEST_P(SimulatedPart, WithoutATargetOpenOcdCannotConnect) {
    start({"--no-target"});
    const RunResult r = session({"init"});
    EXPECT_NE(r.status, 0);
    EXPECT_THAT(r.err, HasSubstr(GetParam() == Probe::SwdCmsisDap
                                     ? "Error connecting DP: cannot read IDR"
                                     : "JTAG scan chain interrogation failed: all ones"));
}

INSTANTIATE_TEST_SUITE_P(Probes, SimulatedPart,
                         testing::Values(Probe::JtagBitbang, Probe::SwdCmsisDap),
                         [](const testing::TestParamInfo<Probe>& probe) {
                             return probe_name(probe.param);
                         });

} // namespace
} // namespace corvane::test
