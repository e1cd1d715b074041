// Failures the simulated chip can be made to produce, through corvane and the real OpenOCD:
// each is named by its cause in the JSON result, with the status corvane exits with.
#include "common/text.hpp"
#include "sim_cli_fixture.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>
#include <tuple>

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using Args = std::vector<std::string>;
using Json = nlohmann::json;

class SimulatedOutcome : public SimulatedCli {
protected:
    void start(const Args& sim_options = {}) { start_simulator(sim_options); }

    void SetUp() override {
        SimulatedCli::SetUp();
        if (!IsSkipped())
            start();
    }

    RunResult corvane(const Args& args) const { return run(with_probe(args)); }

    // The result object among a run's output lines.
    static Json result_in(const std::string& out) {
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            if (Json j = Json::parse(line, nullptr, false); j.is_object() && j["event"] == "result")
                return j;
        return {};
    }

    // The chip's flash as the simulator keeps it between connections.
    fs::path flash_file() const { return at("sim-flash.bin"); }

    // A chip whose flash holds flash, started with the options.
    void start_with_flash(const std::vector<std::uint8_t>& flash, const Args& sim_options = {}) {
        sim.reset(); // it writes its flash back as it stops
        write_bytes(flash_file(), flash);
        start(sim_options);
    }

    // The run's result object (its last line); every line must be a JSON object.
    Json result_of(Args args, int expected_status) const {
        args.push_back("--json");
        const RunResult r = corvane(args);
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
// starts, and when told of a larger flash than the part has, the run refuses it against the
// part's own flash (OpenOCD's warning, should it come, is judged a failure as well).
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

// Without --flash-size the image is checked against 64 KiB before OpenOCD starts; a 16 KiB
// part is smaller, and the run itself refuses what the part cannot hold before it writes a byte:
// a half-programmed board is worse than an untouched one.
TEST_P(SimulatedOutcome, AnImageLargerThanTheChipLeavesItUntouched) {
    const std::vector<std::uint8_t> image = pattern_bytes(20 * 1024, 48);
    write_bytes(at("app.bin"), image);
    const std::vector<std::uint8_t> old_firmware = pattern_bytes(0x4000, 49);
    for (const auto& [what, before, options] :
         {std::tuple{"erased", std::vector<std::uint8_t>(0x4000, 0xFF), Args{}},
          std::tuple{"programmed", old_firmware, Args{}},
          std::tuple{"without erase", std::vector<std::uint8_t>(0x4000, 0xFF),
                     Args{"--no-erase", "--no-verify"}}}) {
        start_with_flash(before, {"--flash-kib", "16"});
        Args args{"--flash", "app.bin"};
        args.insert(args.end(), options.begin(), options.end());
        const Json r = result_of(args, 1);
        EXPECT_EQ(r["cause"], "outside_flash") << what;
        EXPECT_THAT(r["hint"].get<std::string>(), HasSubstr("16 KiB")) << what;
        EXPECT_THAT(r["hint"].get<std::string>(), HasSubstr("0x08004FFF")) << what;
        sim.reset(); // it writes its flash back as it stops
        EXPECT_EQ(read_bytes(flash_file()), before) << what << ": the chip was changed";
    }
    // The same image fits a 32 KiB part.
    start_with_flash(std::vector<std::uint8_t>(0x8000, 0xFF), {"--flash-kib", "32"});
    result_of({"--flash", "app.bin"}, 0);
    sim.reset();
    const std::vector<std::uint8_t> flash = read_bytes(flash_file());
    ASSERT_GE(flash.size(), image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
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

// An STM32F0 (device id 0x440) is a chip OpenOCD's stm32f1x driver programs, erases and reads
// without complaint. Every operation on the flash asks the chip first, in the same run: the other
// board keeps its firmware, and nothing is read from it.
TEST_P(SimulatedOutcome, AnotherChipIsRefusedBeforeItsFlashIsTouched) {
    const std::vector<std::uint8_t> firmware = pattern_bytes(0x10000, 41);
    start_with_flash(firmware, {"--device-id", "0x10006440"});
    write_bytes(at("app.bin"), pattern_bytes(1024, 42));
    for (const Args& operation :
         {Args{"--flash", "app.bin"}, Args{"--erase"}, Args{"--erase", "--flash-size", "0x10000"},
          Args{"--read", "dump.bin"}}) {
        sim->reset_counters();
        const RunResult r = corvane(operation);
        EXPECT_EQ(r.status, 1) << operation[0] << r.out;
        EXPECT_THAT(r.err, HasSubstr("原因: 芯片型号不符 (wrong_chip)")) << operation[0];
        EXPECT_THAT(r.out, HasSubstr("not a GD32E23x (device id 0x10006440)")) << operation[0];
        for (const char* step : {"wrote ", "erase", "dumped "})
            EXPECT_THAT(r.out, testing::Not(HasSubstr(std::string("\n") + step))) << operation[0];
        EXPECT_EQ(sim->counters(), FlashCounters{}) << operation[0] << " wrote to the other chip";
        EXPECT_EQ(read_bytes(flash_file()), firmware) << operation[0] << " changed the other chip";
        EXPECT_FALSE(fs::exists(at("dump.bin")));
    }
}

// OpenOCD warns of a JTAG IDCODE the target file does not expect and goes on to erase and
// program whatever answers. Such a chip is another chip: nothing is written before the run says
// so, and nothing is reported as written.
TEST_P(SimulatedOutcome, AnUnexpectedIdcodeIsRefusedBeforeTheFlashIsTouched) {
    if (GetParam() != Probe::JtagBitbang)
        GTEST_SKIP() << "an SWD debug port has no IDCODE scan for OpenOCD to question";
    const std::vector<std::uint8_t> firmware = pattern_bytes(0x10000, 51);
    start_with_flash(firmware, {"--jtag-idcode", "0x2BA01477"});
    write_bytes(at("app.bin"), pattern_bytes(2560, 52));
    for (const Args& operation :
         {Args{"--erase", "--flash-size", "4352"}, Args{"--flash", "app.bin"},
          Args{"--flash", "app.bin", "--only-changed"}, Args{"--read", "dump.bin"}, Args{"--lock"},
          Args{"--unlock"}, Args{"--blank-check"}, Args{"--compare", "app.bin"}}) {
        sim->reset_counters();
        Json r = result_of(operation, 1);
        EXPECT_EQ(r["cause"], "wrong_chip") << operation[0];
        EXPECT_THAT(r["hint"].get<std::string>(), HasSubstr("IDCODE")) << operation[0];
        EXPECT_EQ(r["bytes_written"], nullptr) << operation[0];
        EXPECT_EQ(sim->counters(), FlashCounters{}) << operation[0] << " changed the chip";
        EXPECT_EQ(read_bytes(flash_file()), firmware) << operation[0] << " changed the chip";
        EXPECT_FALSE(fs::exists(at("dump.bin")));
    }
}

// A page script's success rests on its own closing line. An OpenOCD that ends before the script
// (a "shutdown" among the stored extra commands) has compared, checked and written nothing.
TEST_P(SimulatedOutcome, APageOperationWithoutItsResultIsNoSuccess) {
    write_text(at("flash_gui_settings.json"), R"({"extra": "shutdown"})");
    write_bytes(at("app.bin"), pattern_bytes(2048, 53));
    for (const Args& operation : {Args{"--compare", "app.bin"}, Args{"--blank-check"},
                                  Args{"--flash", "app.bin", "--only-changed"}}) {
        sim->reset_counters();
        Json r = result_of(operation, 1);
        EXPECT_EQ(r["ok"], false) << operation[0];
        EXPECT_EQ(r["cause"], "unknown") << operation[0];
        EXPECT_THAT(r["hint"].get<std::string>(), HasSubstr("没有报告结果")) << operation[0];
        const RunResult text = corvane(operation);
        EXPECT_EQ(text.status, 1) << operation[0];
        for (const char* claim : {"芯片与固件一致", "整片 Flash 为空", "页未变"})
            EXPECT_THAT(text.err, testing::Not(HasSubstr(claim))) << operation[0];
    }
}

// A blank check judges the bytes it was asked about: a size that ends inside a page does not
// take in the rest of that page.
TEST_P(SimulatedOutcome, ABlankCheckJudgesOnlyTheBytesAskedFor) {
    std::vector<std::uint8_t> flash(0x10000, 0xFF);
    flash[1010] = 0x00;
    start_with_flash(flash);
    for (const auto& [size, status] : {std::pair{"1000", 0}, std::pair{"1010", 0},
                                       std::pair{"1011", 1}, std::pair{"0x10000", 1}}) {
        Json r = result_of({"--blank-check", "--flash-size", size}, status);
        EXPECT_EQ(r["cause"], status == 0 ? Json() : Json("not_blank")) << size;
    }
}

// stm32f1x lock always erases the option bytes first, and erasing them on a protected chip
// erases its flash: a chip already locked is left alone, and so is an unlocked one by unlock.
TEST_P(SimulatedOutcome, AProtectionAlreadyAsAskedIsLeftAlone) {
    const std::vector<std::uint8_t> firmware = pattern_bytes(0x10000, 43);
    start_with_flash(firmware, {"--read-protected"});
    Json r = result_of({"--lock"}, 0);
    EXPECT_EQ(r["already"], true);
    EXPECT_EQ(result_of({"--detect"}, 0)["read_protected"], true);
    RunResult text = corvane({"--lock"});
    EXPECT_EQ(text.status, 0);
    EXPECT_THAT(text.err, HasSubstr("读保护已开启, 未改动\n"));
    EXPECT_EQ(sim->counters(), FlashCounters{}) << "locking a locked chip erased something";
    EXPECT_THAT(text.out, testing::Not(HasSubstr("断电")));
    sim.reset();
    EXPECT_EQ(read_bytes(flash_file()), firmware) << "locking a locked chip erased it";

    start_with_flash(firmware);
    r = result_of({"--unlock"}, 0);
    EXPECT_EQ(r["already"], true);
    text = corvane({"--unlock"});
    EXPECT_THAT(text.err, HasSubstr("读保护未开启, 未改动\n"));
    EXPECT_EQ(sim->counters(), FlashCounters{}) << "unlocking an unlocked chip erased something";
    EXPECT_EQ(result_of({"--detect"}, 0)["read_protected"], false);
    // A change is still made, and is not called "already".
    r = result_of({"--lock"}, 0);
    EXPECT_EQ(r["already"], false);
    sim.reset();
    EXPECT_EQ(read_bytes(flash_file()), firmware);
}

// The window's Flash 大小 defaults to 0x10000; a 16 KiB part is read whole and no further, and
// a failed read is never called read protection (whose advice, unlock, erases the chip).
TEST_P(SimulatedOutcome, AReadLargerThanTheChipReadsTheWholeChip) {
    const std::vector<std::uint8_t> firmware = pattern_bytes(0x4000, 44);
    start_with_flash(firmware, {"--flash-kib", "16"});
    // Not const: a field the result lacks reads as null and fails the test, not the program.
    Json r = result_of({"--read", "dump.bin", "--flash-size", "0x10000"}, 0);
    EXPECT_EQ(r["bytes"], 0x4000);
    EXPECT_EQ(r["flash_size"], 0x4000);
    ASSERT_TRUE(fs::exists(at("dump.bin")));
    EXPECT_EQ(read_bytes(at("dump.bin")), firmware);
    const RunResult text = corvane({"--read", "small.bin", "--flash-size", "0x10000"});
    EXPECT_EQ(text.status, 0) << text.out << text.err;
    EXPECT_THAT(text.err,
                HasSubstr("芯片的 Flash 只有 16 KiB, 小于给定的 64 KiB: 读取了整片 16 KiB\n"));
    EXPECT_THAT(text.err, HasSubstr("已保存: small.bin\n"));
    // A smaller size is kept.
    r = result_of({"--read", "part.bin", "--flash-size", "0x1000"}, 0);
    EXPECT_EQ(r["bytes"], 0x1000);
    ASSERT_TRUE(fs::exists(at("part.bin")));
    EXPECT_EQ(read_bytes(at("part.bin")),
              std::vector<std::uint8_t>(firmware.begin(), firmware.begin() + 0x1000));
}

TEST_P(SimulatedOutcome, AnEraseLargerThanTheChipErasesTheWholeChip) {
    start_with_flash(pattern_bytes(0x4000, 45), {"--flash-kib", "16"});
    Json r = result_of({"--erase", "--flash-size", "0x10000"}, 0);
    EXPECT_EQ(r["bytes"], 0x4000);
    EXPECT_EQ(r["flash_size"], 0x4000);
    EXPECT_EQ(read_bytes(flash_file()), std::vector<std::uint8_t>(0x4000, 0xFF));
    start_with_flash(pattern_bytes(0x4000, 46), {"--flash-kib", "16"});
    const RunResult text = corvane({"--erase", "--flash-size", "64k"});
    EXPECT_EQ(text.status, 0) << text.out << text.err;
    EXPECT_THAT(text.err,
                HasSubstr("芯片的 Flash 只有 16 KiB, 小于给定的 64 KiB: 擦除了整片 16 KiB\n"));
    // A smaller size is kept: the rest of the flash stays.
    const std::vector<std::uint8_t> firmware = pattern_bytes(0x4000, 47);
    start_with_flash(firmware, {"--flash-kib", "16"});
    r = result_of({"--erase", "--flash-size", "0x1000"}, 0);
    EXPECT_EQ(r["bytes"], 0x1000);
    std::vector<std::uint8_t> expected = firmware;
    std::fill(expected.begin(), expected.begin() + 0x1000, 0xFF);
    EXPECT_EQ(read_bytes(flash_file()), expected);
    // A size that ends inside a page erases that whole page, as the flash can only do.
    start_with_flash(firmware, {"--flash-kib", "16"});
    r = result_of({"--erase", "--flash-size", "0x1100"}, 0);
    EXPECT_EQ(r["bytes"], 0x1400);
    expected = firmware;
    std::fill(expected.begin(), expected.begin() + 0x1400, 0xFF);
    EXPECT_EQ(read_bytes(flash_file()), expected);
}

TEST_P(SimulatedOutcome, DetectSaysWhatItFoundInChinese) {
    start_with_flash(std::vector<std::uint8_t>(0x8000, 0xFF),
                     {"--flash-kib", "32", "--read-protected"});
    const RunResult text = corvane({"--detect"});
    EXPECT_EQ(text.status, 0);
    EXPECT_THAT(text.err,
                testing::StartsWith("芯片 GD32E23x (0x19090410), Flash 32 KiB, 读保护: 开\n"
                                    "[完成] 检测设备 ("));
    EXPECT_THAT(text.out, testing::Not(HasSubstr("芯片 GD32E23x")));
    const Json r = result_of({"--detect"}, 0);
    EXPECT_EQ(r["device_id"], "0x19090410");
    EXPECT_EQ(r["flash_size"], 0x8000);
    EXPECT_EQ(r["read_protected"], true);
}

// OpenOCD echoes file names ("wrote 1024 bytes from file NAME"); a name that reads like a
// failure sign is not one.
TEST_P(SimulatedOutcome, AFileNamedLikeAFailureSignIsNoFailure) {
    const std::string name = "UNEXPECTED not a GD32E23x read protection is on.bin";
    write_bytes(at(name), pattern_bytes(256, 48));
    Json r = result_of({"--flash", name}, 0);
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["cause"], nullptr);
    r = result_of({"--flash", "missing " + name}, 1);
    EXPECT_EQ(r["cause"], "file_error");
}

// A probe pulled out in the middle of a flash leaves a half-written chip: the run names the lost
// probe (or chip), not an unknown failure, and says the flash must be programmed again.
TEST_P(SimulatedOutcome, AProbeLostDuringAFlashSaysTheFlashIsIncomplete) {
    write_bytes(at("big.bin"), pattern_bytes(0xC000, 54));
    LiveProgram flash(exe, with_probe({"--flash", "big.bin", "--json"}), home.path());
    while (sim->counters().half_words == 0) {
        ASSERT_TRUE(flash.running()) << flash.output();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    sim.reset();                                  // the probe goes away with the simulator
    EXPECT_NE(flash.wait(), 0) << flash.output(); // 134 when Debian's OpenOCD aborts
    Json r = result_in(flash.output());
    EXPECT_THAT(r["cause"].dump(), testing::AnyOf("\"no_probe\"", "\"target_not_answering\""))
        << flash.output();
    EXPECT_THAT(r["hint"].dump(), HasSubstr("内容不完整")) << flash.output();
}

// Nothing at the probe's address: no probe, on either transport.
TEST_P(SimulatedOutcome, NothingListeningIsNoProbe) {
    sim.reset();
    EXPECT_EQ(result_of({"--detect"}, 1)["cause"], "no_probe");
}

INSTANTIATE_TEST_SUITE_P(Probes, SimulatedOutcome,
                         testing::Values(Probe::JtagBitbang, Probe::SwdCmsisDap),
                         [](const testing::TestParamInfo<Probe>& param) {
                             return probe_name(param.param);
                         });

} // namespace
} // namespace corvane::test
