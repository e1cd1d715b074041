// The option bytes through corvane and the real OpenOCD: shown bit by bit, written with every
// other byte kept, and kept by the chip through a power cycle.
#include "common/text.hpp"
#include "openocd_runner/option_scripts.hpp"
#include "sim_cli_fixture.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <sstream>

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using Args = std::vector<std::string>;
using Json = nlohmann::json;

struct Outcome {
    Json result;
    bool started = false; // OpenOCD was started
    std::string err;
};

class SimulatedOptionBytes : public SimulatedCli {
protected:
    fs::path option_file = at("sim-options.bin");

    // The board powered up (again): its flash and option bytes are as it kept them.
    void power_up(Args sim_options = {}) {
        sim_options.insert(sim_options.end(), {"--option-file", path_text(option_file)});
        start_simulator(sim_options);
    }

    void SetUp() override {
        SimulatedCli::SetUp();
        if (!IsSkipped())
            power_up();
    }

    Outcome corvane(Args args, int expected_status) const {
        args.insert(args.begin(), "--option-bytes");
        args.push_back("--json");
        const RunResult r = run(with_probe(args));
        EXPECT_EQ(r.status, expected_status) << r.out << r.err;
        Outcome o;
        o.err = r.err;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) {
            o.result = Json::parse(line, nullptr, false);
            o.started |= o.result["event"] == "start";
        }
        EXPECT_EQ(o.result["event"], "result") << r.out;
        return o;
    }

    Json option_bytes(Args args = {}) const { return corvane(args, 0).result["option_bytes"]; }

    // Every byte of the option area stored with its complement in the high half.
    void expect_complements() const {
        const std::vector<std::uint8_t> stored = read_bytes(option_file);
        ASSERT_EQ(stored.size(), 16u);
        for (std::size_t i = 0; i < 12; i += 2)
            EXPECT_EQ(stored[i + 1], static_cast<std::uint8_t>(~stored[i])) << i;
    }
};

TEST_P(SimulatedOptionBytes, ShownBitByBitByTheirNames) {
    const Outcome o = corvane({}, 0);
    const Json& b = o.result["option_bytes"];
    EXPECT_EQ(b["spc"], 0xA5);
    EXPECT_EQ(b["read_protection"], "off");
    EXPECT_EQ(b["user"], 0xFF);
    EXPECT_EQ(b["data0"], 0xFF);
    EXPECT_EQ(b["data1"], 0xFF);
    EXPECT_EQ(b["wp"], 0xFFFF);
    EXPECT_EQ(b["write_protected"], Json::array());
    EXPECT_EQ(b["user_bits"], Json({{"nWDG_HW", 1},
                                    {"nRST_DPSLP", 1},
                                    {"nRST_STDBY", 1},
                                    {"nBOOT1", 1},
                                    {"VDDA_VISOR", 1},
                                    {"SRAM_PARITY_CHECK", 1}}));
    for (const char* line : {"SPC (读保护): 关 (0xA5)", "  nWDG_HW = 1: 软件启动看门狗 (FWDGT)",
                             "  nRST_STDBY = 1: 进入待机时不复位", "  bit 7 = 1 (保留)",
                             "DATA0 = 0xFF, DATA1 = 0xFF", "WP = 0xFFFF: 无写保护"})
        EXPECT_THAT(o.err, HasSubstr(line));
    EXPECT_EQ(sim->counters(), FlashCounters{});
}

// Each write changes what it names and keeps the rest, the protection too, in one erase of the
// option area; the chip still has them after it was powered off.
TEST_P(SimulatedOptionBytes, WrittenAndReadBackKeepingEveryOtherByte) {
    Outcome o = corvane({"--set-option", "data0=0x12", "--set-option", "wp=0xFFFE"}, 0);
    Json b = o.result["option_bytes"];
    EXPECT_EQ(b["data0"], 0x12);
    EXPECT_EQ(b["wp"], 0xFFFE);
    EXPECT_EQ(b["write_protected"], Json::array({"0x08000000-0x08000FFF"}));
    EXPECT_EQ(b["spc"], 0xA5);
    EXPECT_EQ(b["user"], 0xFF);
    EXPECT_EQ(b["data1"], 0xFF);
    EXPECT_EQ(sim->counters().option_erases, 1u);
    expect_complements();

    o = corvane({"--set-option", "nWDG_HW=0", "--set-option", "nrst_stdby=0"}, 0);
    b = o.result["option_bytes"];
    EXPECT_EQ(b["user"], 0xFA);
    EXPECT_EQ(b["user_bits"]["nWDG_HW"], 0);
    EXPECT_EQ(b["user_bits"]["nRST_STDBY"], 0);
    EXPECT_EQ(b["user_bits"]["nRST_DPSLP"], 1);
    EXPECT_EQ(b["data0"], 0x12);
    EXPECT_EQ(b["wp"], 0xFFFE);
    EXPECT_THAT(o.err, HasSubstr("  nWDG_HW = 0: 硬件看门狗: 上电即运行"));
    EXPECT_EQ(sim->counters().option_erases, 2u);
    expect_complements();

    // For the person at the terminal, the bytes read back and what the chip needs now.
    const RunResult text = run(with_probe({"--option-bytes", "--set-option", "data1=0x34"}));
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_THAT(text.err, HasSubstr("DATA0 = 0x12, DATA1 = 0x34"));
    EXPECT_THAT(text.err, HasSubstr(std::string(openocd_runner::OPTION_BYTES_NOTE)));

    power_up();
    b = option_bytes();
    EXPECT_EQ(b["user"], 0xFA);
    EXPECT_EQ(b["data0"], 0x12);
    EXPECT_EQ(b["data1"], 0x34);
    EXPECT_EQ(b["wp"], 0xFFFE);
    EXPECT_EQ(b["spc"], 0xA5);
}

// The read protection changes through lock and unlock only; nothing reaches the chip.
TEST_P(SimulatedOptionBytes, ReadProtectionIsRefusedBeforeOpenOcdStarts) {
    for (const char* setting : {"spc=0xBB", "SPC=0xA5", "rdp=0"}) {
        const Outcome o = corvane({"--set-option", setting}, 1);
        EXPECT_EQ(o.result["cause"], "invalid_argument") << setting;
        EXPECT_THAT(o.result["message"].get<std::string>(), HasSubstr("--lock")) << setting;
        EXPECT_FALSE(o.started) << setting;
    }
    for (const char* setting : {"data0=0x100", "wp=-1", "nWDG_HW=2", "bogus=1", "data0"}) {
        const Outcome o = corvane({"--set-option", setting}, 1);
        EXPECT_EQ(o.result["cause"], "invalid_argument") << setting;
        EXPECT_FALSE(o.started) << setting;
    }
    EXPECT_EQ(sim->counters(), FlashCounters{});
}

// Erasing the option bytes of a protected chip would erase its flash.
TEST_P(SimulatedOptionBytes, AProtectedChipIsLeftAlone) {
    power_up({"--read-protected"});
    const Outcome o = corvane({"--set-option", "data1=0x34"}, 1);
    EXPECT_EQ(o.result["cause"], "read_protected");
    EXPECT_EQ(sim->counters(), FlashCounters{});
    EXPECT_EQ(option_bytes()["read_protection"], "low");
}

INSTANTIATE_TEST_SUITE_P(Probes, SimulatedOptionBytes,
                         testing::Values(Probe::JtagBitbang, Probe::SwdCmsisDap),
                         [](const testing::TestParamInfo<Probe>& param) {
                             return probe_name(param.param);
                         });

} // namespace
} // namespace corvane::test
