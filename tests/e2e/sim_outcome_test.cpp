// Failures the simulated chip can be made to produce, through corvane and the real OpenOCD:
// each is named by its cause in the JSON result, with the status corvane exits with.
#include "cli_fixture.hpp"
#include "common/text.hpp"
#include "simulator.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <sstream>

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using Args = std::vector<std::string>;
using Json = nlohmann::json;

class SimulatedOutcome : public CliTest, public testing::WithParamInterface<Probe> {
protected:
    std::unique_ptr<Simulator> sim;
    OpenOcd openocd;
    fs::path interface_cfg = at("sim-interface.cfg");

    void start(const Args& sim_options = {}) {
        sim.reset(); // one chip at a time on this flash file
        sim = std::make_unique<Simulator>(home.path(), GetParam(), sim_options);
        sim->write_interface_cfg(interface_cfg);
    }

    void SetUp() override {
        openocd = openocd_for(GetParam());
        if (openocd.exe.empty())
            GTEST_SKIP() << "OpenOCD is not installed";
        start();
    }

    // The run's result object (its last line); every line must be a JSON object.
    Json result_of(Args args, int expected_status) const {
        args.insert(args.end(),
                    {"--json", "--openocd", openocd.exe.string(), "--scripts",
                     openocd.scripts.string(), "--interface", path_text(interface_cfg)});
        const RunResult r = run(args);
        EXPECT_EQ(r.status, expected_status) << r.out << r.err;
        std::istringstream in(r.out);
        Json last;
        for (std::string line; std::getline(in, line);) {
            last = Json::parse(line, nullptr, false);
            EXPECT_TRUE(last.is_object()) << line;
        }
        EXPECT_EQ(last["event"], "result") << r.out;
        return last;
    }
};

TEST_P(SimulatedOutcome, SuccessfulFlashAndDetect) {
    write_bytes(at("app.bin"), pattern_bytes(1024, 3));
    Json r = result_of({"--flash", "app.bin"}, 0);
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["cause"], nullptr);
    r = result_of({"--detect"}, 0);
    EXPECT_EQ(r["operation"], "detect");
    EXPECT_EQ(r["ok"], true);
}

TEST_P(SimulatedOutcome, AStuckCellIsAVerifyMismatchAtItsAddress) {
    start({"--fault-addr", "0x08000010"});
    write_bytes(at("app.bin"), pattern_bytes(256, 21));
    const Json r = result_of({"--flash", "app.bin"}, 1);
    EXPECT_EQ(r["cause"], "verify_mismatch");
    EXPECT_THAT(r["hint"].get<std::string>(), HasSubstr("0x08000010"));
}

TEST_P(SimulatedOutcome, ProgrammingOverOldDataWithoutEraseIsNotErased) {
    write_bytes(at("a.bin"), pattern_bytes(1024, 5));
    write_bytes(at("b.bin"), pattern_bytes(1024, 6));
    EXPECT_EQ(result_of({"--flash", "a.bin"}, 0)["ok"], true);
    EXPECT_EQ(result_of({"--flash", "b.bin", "--no-erase"}, 1)["cause"], "not_erased");
}

// OpenOCD would skip the data with a warning and exit 0; corvane refuses it before OpenOCD
// starts, and when told of a larger flash than the part has, judges OpenOCD's warning a failure.
TEST_P(SimulatedOutcome, DataBeyondTheFlashFailsThoughOpenOcdSucceeds) {
    write_bytes(at("app.bin"), pattern_bytes(1024, 7));
    Json r = result_of({"--flash", "app.bin", "--base", "0x08010000", "--no-verify"}, 1);
    EXPECT_EQ(r["cause"], "outside_flash");
    EXPECT_EQ(r["status"], 1);
    EXPECT_THAT(r["message"].get<std::string>(), HasSubstr("0x08010000"));
    r = result_of(
        {"--flash", "app.bin", "--base", "0x08010000", "--no-verify", "--flash-size", "128k"}, 1);
    EXPECT_EQ(r["cause"], "outside_flash");
    EXPECT_THAT(r["hint"].get<std::string>(), HasSubstr("0x08010000"));
}

TEST_P(SimulatedOutcome, MissingFirmwareIsAFileError) {
    const Json r = result_of({"--flash", "no such.bin"}, 1);
    EXPECT_EQ(r["cause"], "file_error");
    EXPECT_THAT(r["hint"].get<std::string>(), HasSubstr("no such.bin"));
}

TEST_P(SimulatedOutcome, AProtectedChipIsNamedForEveryFlashOperation) {
    start({"--read-protected"});
    write_bytes(at("app.bin"), pattern_bytes(256, 23));
    for (const Args& operation :
         {Args{"--flash", "app.bin"}, Args{"--read", "dump.bin"}, Args{"--erase"}}) {
        const Json r = result_of(operation, 1);
        EXPECT_EQ(r["cause"], "read_protected") << operation[0];
    }
}

TEST_P(SimulatedOutcome, ASilentTargetIsNotAnswering) {
    start({"--no-target"});
    EXPECT_EQ(result_of({"--detect"}, 1)["cause"], "target_not_answering");
}

// OpenOCD programs another chip of the family without complaint; the device id tells.
TEST_P(SimulatedOutcome, AnotherChipIsTheWrongChip) {
    start({"--device-id", "0x10006444"});
    write_bytes(at("app.bin"), pattern_bytes(256, 25));
    const Json r = result_of({"--flash", "app.bin"}, 1);
    EXPECT_EQ(r["cause"], "wrong_chip");
}

INSTANTIATE_TEST_SUITE_P(Probes, SimulatedOutcome,
                         testing::Values(Probe::JtagBitbang, Probe::SwdCmsisDap),
                         [](const testing::TestParamInfo<Probe>& param) {
                             return probe_name(param.param);
                         });

} // namespace
} // namespace corvane::test
