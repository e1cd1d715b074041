// Firmware that takes the debug pins as soon as it runs, through corvane and the real OpenOCD:
// the probe's reset line holds it off while OpenOCD connects.
#include "common/text.hpp"
#include "openocd_runner/classify.hpp"
#include "openocd_runner/commands.hpp"
#include "sim_cli_fixture.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <sstream>

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
namespace ocd = openocd_runner;
using testing::HasSubstr;
using testing::Not;
using Args = std::vector<std::string>;
using Json = nlohmann::json;

const std::string RECONNECTED(ocd::RECONNECTED_UNDER_RESET);

// A run's result, the OpenOCD lines it showed and its stderr.
struct Outcome {
    Json result;
    std::vector<std::string> lines;
    std::string command; // the OpenOCD command line the run started with
    std::string err;
};

class ReachedUnderReset : public SimulatedCli {
protected:
    // A board powered up afresh: its firmware runs and has taken the pins. Its flash stays.
    void power_up(const Args& sim_options = {"--takes-debug-pins"}) {
        start_simulator(sim_options);
    }

    void SetUp() override {
        SimulatedCli::SetUp();
        if (!IsSkipped())
            power_up();
    }

    Outcome corvane(Args args, int expected_status) const {
        args.push_back("--json");
        const RunResult r = run(with_probe(args));
        EXPECT_EQ(r.status, expected_status) << args.front() << '\n' << r.out << r.err;
        Outcome outcome;
        outcome.err = r.err;
        std::istringstream in(r.out);
        for (std::string text; std::getline(in, text);) {
            const Json event = Json::parse(text, nullptr, false);
            if (event["event"] == "line")
                outcome.lines.push_back(event["text"]);
            else if (event["event"] == "start")
                outcome.command = event["command"].dump();
            outcome.result = event;
        }
        EXPECT_EQ(outcome.result["event"], "result") << r.out;
        return outcome;
    }
};

// The first sign in a run's lines, as the classifier reads them.
Cause first_sign(const std::vector<std::string>& lines) {
    ocd::RunReader reader;
    for (const std::string& line : lines)
        reader.see(line);
    return reader.facts().sign;
}

// Each operation meets the chip as it powers up, firmware running: the first try finds nothing,
// the second, under reset, does the work.
TEST_P(ReachedUnderReset, EveryOperationOnTheChipTriesAgainUnderReset) {
    const std::vector<std::uint8_t> app = pattern_bytes(1024, 9);
    write_bytes(at("app.bin"), app);
    for (const Args& operation : {Args{"--flash", "app.bin"}, Args{"--compare", "app.bin"},
                                  Args{"--read", "dump.bin"}, Args{"--detect"}, Args{"--lock"},
                                  Args{"--unlock"}, Args{"--erase"}, Args{"--blank-check"}}) {
        power_up();
        const Outcome o = corvane(operation, 0);
        EXPECT_EQ(o.result["connect_under_reset"], true) << operation.front();
        EXPECT_THAT(o.err, HasSubstr(RECONNECTED)) << operation.front();
        EXPECT_EQ(first_sign(o.lines), Cause::target_not_answering) << operation.front();
        if (operation.front() == "--read") {
            const std::vector<std::uint8_t> dump = read_bytes(at("dump.bin"));
            ASSERT_GE(dump.size(), app.size());
            EXPECT_TRUE(std::equal(app.begin(), app.end(), dump.begin()));
        }
    }
}

// Asked for, the reset line is held from the first try, which then is the only one. A flash
// still ends by letting the chip run: its firmware takes the pins again, and the next run
// needs the reset line as well. A chip left halted at its reset vector answers at once.
TEST_P(ReachedUnderReset, AskedForItIsTheOnlyTry) {
    write_bytes(at("app.bin"), pattern_bytes(512, 4));
    Outcome o = corvane({"--flash", "app.bin", "--connect-under-reset"}, 0);
    EXPECT_EQ(o.result["connect_under_reset"], true);
    EXPECT_EQ(o.result["bytes_verified"], 512);
    EXPECT_THAT(o.err, Not(HasSubstr(RECONNECTED)));
    EXPECT_EQ(first_sign(o.lines), Cause::none);
    EXPECT_THAT(o.command, HasSubstr(ocd::CONNECT_UNDER_RESET));

    o = corvane({"--detect"}, 0);
    EXPECT_THAT(o.err, HasSubstr(RECONNECTED));
    EXPECT_EQ(o.result["device_id"], "0x19090410");

    o = corvane({"--detect"}, 0);
    EXPECT_EQ(o.result["connect_under_reset"], false);
    EXPECT_THAT(o.err, Not(HasSubstr(RECONNECTED)));
}

// A reset alone is not tried again: the pins are the firmware's unless asked.
TEST_P(ReachedUnderReset, AResetIsTriedAgainOnlyWhenAsked) {
    Outcome o = corvane({"--reset"}, 1);
    EXPECT_EQ(o.result["cause"], "target_not_answering");
    EXPECT_EQ(o.result["connect_under_reset"], false);
    o = corvane({"--reset", "--connect-under-reset"}, 0);
    EXPECT_EQ(o.result["connect_under_reset"], true);
}

// Nothing answers even with the reset line held: the line may not reach the chip.
TEST_P(ReachedUnderReset, SilenceUnderResetPointsAtTheResetLine) {
    power_up({"--no-target"});
    for (const Args& args : {Args{"--detect"}, Args{"--detect", "--connect-under-reset"}}) {
        const Outcome o = corvane(args, 1);
        EXPECT_EQ(o.result["cause"], "target_not_answering") << args.size();
        EXPECT_EQ(o.result["connect_under_reset"], true) << args.size();
        EXPECT_EQ(o.result["hint"], std::string(ocd::RESET_LINE_HINT)) << args.size();
        EXPECT_THAT(o.err, HasSubstr(std::string(ocd::RESET_LINE_HINT))) << args.size();
    }
}

INSTANTIATE_TEST_SUITE_P(Probes, ReachedUnderReset,
                         testing::Values(Probe::JtagBitbang, Probe::SwdCmsisDap),
                         [](const testing::TestParamInfo<Probe>& param) {
                             return probe_name(param.param);
                         });

} // namespace
} // namespace corvane::test
