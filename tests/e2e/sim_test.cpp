// Every device operation through corvane itself, with the real OpenOCD driving a simulated
// GD32E230: Debian's OpenOCD over JTAG bit-banging and the bundled one over CMSIS-DAP (SWD),
// each on the smallest and the largest part.
#include "cli_fixture.hpp"
#include "common/text.hpp"
#include "image_files.hpp"
#include "simulator.hpp"

#include <gmock/gmock.h>

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using Bytes = std::vector<std::uint8_t>;
using Args = std::vector<std::string>;

constexpr std::uint32_t kFlashBase = 0x08000000;

struct Board {
    Probe probe;
    unsigned flash_kib;
};

class SimulatedChip : public CliTest, public testing::WithParamInterface<Board> {
protected:
    std::unique_ptr<Simulator> sim;
    OpenOcd openocd;
    fs::path interface_cfg = at("sim-interface.cfg");
    std::size_t flash_size = GetParam().flash_kib * 1024;

    void start(Args sim_options = {}) {
        sim_options.insert(sim_options.end(),
                           {"--flash-kib", std::to_string(GetParam().flash_kib)});
        sim.reset(); // one chip at a time on this flash file
        sim = std::make_unique<Simulator>(home.path(), GetParam().probe, sim_options);
        sim->write_interface_cfg(interface_cfg);
    }

    void SetUp() override {
        openocd = openocd_for(GetParam().probe);
        if (openocd.exe.empty())
            GTEST_SKIP() << "OpenOCD is not installed";
        start();
    }

    RunResult corvane(Args args) const {
        args.insert(args.end(),
                    {"--openocd", openocd.exe.string(), "--scripts", openocd.scripts.string(),
                     "--interface", path_text(interface_cfg)});
        return run(args);
    }

    // Whole-flash operations are told the part's size.
    RunResult corvane_whole_flash(Args args) const {
        args.insert(args.end(), {"--flash-size", std::to_string(flash_size)});
        return corvane(args);
    }

    Bytes dump(std::string_view name = "dump.bin") const {
        const RunResult r = corvane_whole_flash({"--read", std::string(name)});
        EXPECT_EQ(r.status, 0) << r.out;
        return read_bytes(at(name));
    }

    Bytes flash_with(std::uint32_t address, const Bytes& data, Bytes flash = {}) const {
        if (flash.empty())
            flash.assign(flash_size, 0xFF);
        std::copy(data.begin(), data.end(), flash.begin() + (address - kFlashBase));
        return flash;
    }
};

// The real OpenOCD, no probe: whatever a serial number, a configuration file name or a stored
// speed holds, none of it runs as a Tcl command (each case would create its file otherwise).
class HostileValues : public CliTest {
protected:
    void SetUp() override {
        if (!fs::exists(REAL_OPENOCD))
            GTEST_SKIP() << "OpenOCD is not installed";
    }
};

TEST_F(HostileValues, RunNothingInsideOpenOcd) {
    const std::string touch = "exec touch " + path_arg("F");
    const std::vector<std::pair<std::string, Args>> cases = {
        {"{}", {"--serial", "X; " + touch}},
        {"{}", {"--serial", "[" + touch + "]"}},
        {"{}", {"--serial", "X\"; " + touch + "; \""}},
        {"{}", {"--interface", "interface/cmsis-dap.cfg}; " + touch + "; #"}},
        {"{}", {"--target", "target/gd32e23x.cfg}; " + touch + "; #"}},
        {R"({"speed": "4000; )" + touch + R"("})", {}},
        {R"({"serial": "[)" + touch + R"(]"})", {"--interface", "interface/stlink.cfg"}},
    };
    for (const auto& [stored, extra] : cases) {
        write_text(at("flash_gui_settings.json"), stored);
        Args args{"--reset", "--openocd", REAL_OPENOCD.string(), "--scripts",
                  REAL_SCRIPTS.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        const RunResult r = run(args);
        EXPECT_NE(r.status, 0) << "no probe here, yet it passed: " << r.out;
        EXPECT_FALSE(fs::exists(at("F"))) << stored << " " << extra.back() << "\n" << r.out;
        fs::remove(at("F"));
    }
}

// What the chip is, how much flash it has and whether it is protected, without stopping it.
TEST_P(SimulatedChip, DetectsTheChip) {
    const RunResult r = corvane({"--detect"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("== 检测设备 =="));
    EXPECT_THAT(r.out, HasSubstr("0x0bf11477"));
    EXPECT_THAT(r.out, HasSubstr("\nInfo : device id = 0x19090410\n"));
    EXPECT_THAT(r.out, HasSubstr("\nInfo : flash size = " + std::to_string(GetParam().flash_kib) +
                                 " KiB\n"));
    EXPECT_THAT(r.out, HasSubstr("\nread protection: off\n"));
    EXPECT_THAT(r.out, testing::Not(HasSubstr("halted"))) << "detect stopped the chip";
}

TEST_P(SimulatedChip, FlashesABinAtTheBaseAndReadsItBack) {
    const Bytes app = pattern_bytes(2048, 5);
    write_bytes(at("app.bin"), app);
    const RunResult r = corvane({"--flash", "app.bin"});
    EXPECT_EQ(r.status, 0) << r.out;
    // Every step says what it did.
    EXPECT_THAT(r.out, HasSubstr("\nwrote 2048 bytes from file app.bin"));
    EXPECT_THAT(r.out, HasSubstr("\nverified 2048 bytes"));
    EXPECT_EQ(dump(), flash_with(kFlashBase, app));
}

// Without a size the read takes the chip's own: not 48 KiB beyond a 16 KiB flash.
TEST_P(SimulatedChip, ReadsAsMuchFlashAsTheChipHasOrAsIsGiven) {
    RunResult r = corvane({"--read", "all.bin"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("\ndumped " + std::to_string(flash_size) + " bytes"));
    EXPECT_EQ(read_bytes(at("all.bin")).size(), flash_size);
    r = corvane({"--read", "part.bin", "--flash-size", "8k"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("\ndumped 8192 bytes"));
    EXPECT_EQ(read_bytes(at("part.bin")).size(), 0x2000u);
}

TEST_P(SimulatedChip, FlashesABinAtTheApplicationAddressThenErases) {
    const Bytes app = pattern_bytes(1500, 9);
    write_bytes(at("app.bin"), app);
    const RunResult r = corvane({"--flash", "app.bin", "--base", "0x08002000", "--no-reset"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(dump(), flash_with(0x08002000, app));

    // Without a size, the chip's own: a 16 KiB part is not erased past its end.
    const RunResult erase = corvane({"--erase"});
    EXPECT_EQ(erase.status, 0) << erase.out;
    EXPECT_THAT(erase.out, HasSubstr("\nstm32x mass erase complete\n"));
    EXPECT_EQ(dump("after-erase.bin"), Bytes(flash_size, 0xFF));
}

TEST_P(SimulatedChip, FlashesHexAndElfAtTheirOwnAddresses) {
    const Bytes hex_data = pattern_bytes(1024, 11);
    const Bytes elf_data = pattern_bytes(768, 13);
    write_intel_hex(at("app.hex"), 0x08001000, hex_data);
    write_elf32_arm(at("app.elf"), 0x08003000, elf_data);
    // A base given with HEX or ELF is ignored: the files carry their addresses.
    EXPECT_EQ(corvane({"--flash", "app.hex", "--base", "0x08008000"}).status, 0);
    EXPECT_EQ(corvane({"--flash", "app.elf"}).status, 0);
    EXPECT_EQ(dump(), flash_with(0x08003000, elf_data, flash_with(0x08001000, hex_data)));
}

TEST_P(SimulatedChip, PathsWithAwkwardCharacters) {
    fs::create_directories(at("固件 目录 [1]"));
    const std::string firmware = "固件 目录 [1]/app \"v2\" $HOME.bin";
    const std::string out = "固件 目录 [1]/读出 $x [y].bin";
    const Bytes app = pattern_bytes(512, 17);
    write_bytes(at(firmware), app);
    const RunResult r = corvane({"--flash", firmware});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(dump(out), flash_with(kFlashBase, app));
}

TEST_P(SimulatedChip, ResetRunsTheChip) {
    const RunResult r = corvane({"--reset"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("== 复位芯片 =="));
}

TEST_P(SimulatedChip, AVerifyFailureIsAFailure) {
    start({"--fault-addr", "0x08000010"});
    write_bytes(at("app.bin"), pattern_bytes(256, 21));
    const RunResult r = corvane({"--flash", "app.bin"});
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("0x08000010"));
}

TEST_P(SimulatedChip, EveryFlashOperationFailsOnAProtectedChip) {
    start({"--read-protected"});
    write_bytes(at("app.bin"), pattern_bytes(256, 23));
    const Args operations[] = {{"--read", "dump.bin"}, {"--flash", "app.bin"}, {"--erase"}};
    for (const Args& operation : operations) {
        const RunResult r = corvane_whole_flash(operation);
        EXPECT_NE(r.status, 0) << operation[0] << "\n" << r.out;
        EXPECT_THAT(r.err, HasSubstr("芯片开启了读保护")) << operation[0];
    }
}

TEST_P(SimulatedChip, DetectFailsWithoutATarget) {
    start({"--no-target"});
    const RunResult r = corvane({"--detect"});
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_THAT(r.err, HasSubstr("(target_not_answering)"));
}

// Detect names a chip that is not a GD32E23x and fails, instead of passing for anything.
TEST_P(SimulatedChip, DetectRefusesAnotherChip) {
    start({"--device-id", "0x10006444"}); // an STM32F03x
    const RunResult r = corvane({"--detect"});
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("\nnot a GD32E23x (device id 0x10006444)\n"));
    EXPECT_THAT(r.err, HasSubstr("所接芯片不是 GD32E23x"));
}

// Lock for production, find the chip locked, unlock it (which erases it) and use it again.
TEST_P(SimulatedChip, LockAndUnlockRoundTrip) {
    const std::string power_cycle = "读保护状态在芯片断电再上电后才生效";
    write_bytes(at("app.bin"), pattern_bytes(256, 29));
    ASSERT_EQ(corvane({"--flash", "app.bin"}).status, 0);

    RunResult r = corvane({"--lock"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("\nstm32x locked\n"));
    EXPECT_THAT(r.err, HasSubstr(power_cycle));
    ASSERT_EQ(corvane({"--reset"}).status, 0); // the new option bytes load at a reset
    EXPECT_THAT(corvane({"--detect"}).out, HasSubstr("\nread protection: on\n"));
    r = corvane({"--read", "locked.bin"});
    EXPECT_NE(r.status, 0);
    EXPECT_THAT(r.err, HasSubstr("芯片开启了读保护"));

    r = corvane({"--unlock"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("\nstm32x unlocked."));
    EXPECT_THAT(r.err, HasSubstr(power_cycle));
    ASSERT_EQ(corvane({"--reset"}).status, 0);
    EXPECT_THAT(corvane({"--detect"}).out, HasSubstr("\nread protection: off\n"));
    EXPECT_EQ(dump(), Bytes(flash_size, 0xFF)) << "unlocking erases the flash";
}

// The "CMSIS-DAP (TCP)" profile as a user sets it up: OpenOCD's own interface file and the
// probe's address, port included, in the extra command.
class NetworkProbe : public CliTest {};

TEST_F(NetworkProbe, TheProfileReachesTheChip) {
    const OpenOcd openocd = openocd_for(Probe::SwdCmsisDap);
    if (openocd.exe.empty())
        GTEST_SKIP() << "OpenOCD is not installed";
    const Simulator sim(home.path(), Probe::SwdCmsisDap);
    write_text(at("flash_gui_settings.json"),
               R"({"extra": "cmsis-dap tcp host 127.0.0.1; cmsis-dap tcp port )" +
                   std::to_string(sim.port()) + R"("})");
    const RunResult r = run({"--detect", "--interface", "interface/cmsis-dap-tcp.cfg", "--openocd",
                             openocd.exe.string(), "--scripts", openocd.scripts.string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("\nInfo : device id = 0x19090410\n"));
    EXPECT_THAT(r.out, HasSubstr("\nread protection: off\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Boards, SimulatedChip,
    testing::Values(Board{Probe::JtagBitbang, 16}, Board{Probe::JtagBitbang, 64},
                    Board{Probe::SwdCmsisDap, 16}, Board{Probe::SwdCmsisDap, 64}),
    [](const testing::TestParamInfo<Board>& board) {
        return probe_name(board.param.probe) + "_" + std::to_string(board.param.flash_kib) + "KiB";
    });

} // namespace
} // namespace corvane::test
