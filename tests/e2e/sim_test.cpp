// Every device operation through corvane itself, with the real OpenOCD driving a simulated
// GD32E230 over its remote_bitbang adapter.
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
constexpr std::size_t kFlashSize = 0x10000;

class SimulatedChip : public CliTest {
protected:
    std::unique_ptr<Simulator> sim;
    fs::path interface_cfg = at("sim-interface.cfg");

    void start(const Args& sim_options = {}) {
        sim = std::make_unique<Simulator>(home.path(), sim_options);
        sim->write_interface_cfg(interface_cfg);
    }

    void SetUp() override {
        if (!fs::exists(REAL_OPENOCD))
            GTEST_SKIP() << "OpenOCD is not installed";
        start();
    }

    RunResult corvane(Args args) const {
        args.insert(args.end(), {"--openocd", REAL_OPENOCD.string(), "--scripts",
                                 REAL_SCRIPTS.string(), "--interface", path_text(interface_cfg)});
        return run(args);
    }

    Bytes dump(std::string_view name = "dump.bin") const {
        const RunResult r = corvane({"--read", std::string(name)});
        EXPECT_EQ(r.status, 0) << r.out;
        return read_bytes(at(name));
    }

    static Bytes flash_with(std::uint32_t address, const Bytes& data, Bytes flash = {}) {
        if (flash.empty())
            flash.assign(kFlashSize, 0xFF);
        std::copy(data.begin(), data.end(), flash.begin() + (address - kFlashBase));
        return flash;
    }
};

TEST_F(SimulatedChip, DetectsTheChip) {
    const RunResult r = corvane({"--detect"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("== 检测设备 =="));
    EXPECT_THAT(r.out, HasSubstr("0x0bf11477"));
}

TEST_F(SimulatedChip, FlashesABinAtTheBaseAndReadsItBack) {
    const Bytes app = pattern_bytes(2048, 5);
    write_bytes(at("app.bin"), app);
    const RunResult r = corvane({"--flash", "app.bin"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(dump(), flash_with(kFlashBase, app));
}

TEST_F(SimulatedChip, FlashesABinAtTheApplicationAddressThenErases) {
    const Bytes app = pattern_bytes(1500, 9);
    write_bytes(at("app.bin"), app);
    const RunResult r = corvane({"--flash", "app.bin", "--base", "0x08002000", "--no-reset"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(dump(), flash_with(0x08002000, app));

    const RunResult erase = corvane({"--erase"});
    EXPECT_EQ(erase.status, 0) << erase.out;
    EXPECT_EQ(dump("after-erase.bin"), Bytes(kFlashSize, 0xFF));
}

TEST_F(SimulatedChip, FlashesHexAndElfAtTheirOwnAddresses) {
    const Bytes hex_data = pattern_bytes(1024, 11);
    const Bytes elf_data = pattern_bytes(768, 13);
    write_intel_hex(at("app.hex"), 0x08001000, hex_data);
    write_elf32_arm(at("app.elf"), 0x08003000, elf_data);
    // A base given with HEX or ELF is ignored: the files carry their addresses.
    EXPECT_EQ(corvane({"--flash", "app.hex", "--base", "0x08008000"}).status, 0);
    EXPECT_EQ(corvane({"--flash", "app.elf"}).status, 0);
    EXPECT_EQ(dump(), flash_with(0x08003000, elf_data, flash_with(0x08001000, hex_data)));
}

TEST_F(SimulatedChip, PathsWithAwkwardCharacters) {
    fs::create_directories(at("固件 目录 [1]"));
    const std::string firmware = "固件 目录 [1]/app \"v2\" $HOME.bin";
    const std::string out = "固件 目录 [1]/读出 $x [y].bin";
    const Bytes app = pattern_bytes(512, 17);
    write_bytes(at(firmware), app);
    const RunResult r = corvane({"--flash", firmware});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(dump(out), flash_with(kFlashBase, app));
}

TEST_F(SimulatedChip, ResetRunsTheChip) {
    const RunResult r = corvane({"--reset"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("== 复位芯片 =="));
}

TEST_F(SimulatedChip, AVerifyFailureIsAFailure) {
    sim.reset();
    start({"--fault-addr", "0x08000010"});
    write_bytes(at("app.bin"), pattern_bytes(256, 21));
    const RunResult r = corvane({"--flash", "app.bin"});
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("0x08000010"));
}

} // namespace
} // namespace corvane::test
