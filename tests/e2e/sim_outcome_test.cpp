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

class SimulatedOutcome : public CliTest {
protected:
    std::unique_ptr<Simulator> sim;
    fs::path interface_cfg = at("sim-interface.cfg");

    void start(const Args& sim_options = {}) {
        sim.reset();
        sim = std::make_unique<Simulator>(home.path(), sim_options);
        sim->write_interface_cfg(interface_cfg);
    }

    void SetUp() override {
        if (!fs::exists(REAL_OPENOCD))
            GTEST_SKIP() << "OpenOCD is not installed";
        start();
    }

    // The run's result object (its last line); every line must be a JSON object.
    Json result_of(Args args, int expected_status) const {
        args.insert(args.end(), {"--json", "--openocd", REAL_OPENOCD.string(), "--scripts",
                                 REAL_SCRIPTS.string(), "--interface", path_text(interface_cfg)});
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

TEST_F(SimulatedOutcome, SuccessfulFlashAndDetect) {
    write_bytes(at("app.bin"), pattern_bytes(1024, 3));
    Json r = result_of({"--flash", "app.bin"}, 0);
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["cause"], nullptr);
    r = result_of({"--detect"}, 0);
    EXPECT_EQ(r["operation"], "detect");
    EXPECT_EQ(r["ok"], true);
}

TEST_F(SimulatedOutcome, AStuckCellIsAVerifyMismatchAtItsAddress) {
    start({"--fault-addr", "0x08000010"});
    write_bytes(at("app.bin"), pattern_bytes(256, 21));
    const Json r = result_of({"--flash", "app.bin"}, 1);
    EXPECT_EQ(r["cause"], "verify_mismatch");
    EXPECT_THAT(r["hint"].get<std::string>(), HasSubstr("0x08000010"));
}

TEST_F(SimulatedOutcome, ProgrammingOverOldDataWithoutEraseIsNotErased) {
    write_bytes(at("a.bin"), pattern_bytes(1024, 5));
    write_bytes(at("b.bin"), pattern_bytes(1024, 6));
    EXPECT_EQ(result_of({"--flash", "a.bin"}, 0)["ok"], true);
    EXPECT_EQ(result_of({"--flash", "b.bin", "--no-erase"}, 1)["cause"], "not_erased");
}

// OpenOCD skips the data with a warning and exits 0; corvane must not call that a success.
TEST_F(SimulatedOutcome, DataBeyondTheFlashFailsThoughOpenOcdSucceeds) {
    write_bytes(at("app.bin"), pattern_bytes(1024, 7));
    const Json r = result_of({"--flash", "app.bin", "--base", "0x08010000", "--no-verify"}, 1);
    EXPECT_EQ(r["cause"], "outside_flash");
    EXPECT_EQ(r["status"], 1);
    EXPECT_THAT(r["hint"].get<std::string>(), HasSubstr("0x08010000"));
}

TEST_F(SimulatedOutcome, MissingFirmwareIsAFileError) {
    const Json r = result_of({"--flash", "no such.bin"}, 1);
    EXPECT_EQ(r["cause"], "file_error");
    EXPECT_THAT(r["hint"].get<std::string>(), HasSubstr("no such.bin"));
}

} // namespace
} // namespace corvane::test
