#include "openocd_runner/classify.hpp"

#include "recorded_openocd.hpp"

#include <gmock/gmock.h>

#include <set>
#include <string>
#include <vector>

namespace corvane::openocd_runner {
namespace {

using testing::HasSubstr;

RunFacts read(const std::vector<std::string>& lines) {
    RunReader reader;
    for (const std::string& line : lines)
        reader.see(line);
    return reader.facts();
}

class RecordedFailure : public testing::TestWithParam<test::RecordedRun> {};

TEST_P(RecordedFailure, NamesItsCause) {
    const test::RecordedRun& run = GetParam();
    SCOPED_TRACE(run.what);
    const Verdict v = judge(read(run.lines), run.status);
    EXPECT_FALSE(v.ok());
    EXPECT_EQ(cause_info(v.cause).id, run.cause);
    EXPECT_EQ(cause_info(v.cause).label, run.label);
    EXPECT_FALSE(v.hint.empty());
    // OpenOCD's own failure status stays; a success it reported becomes status 1.
    EXPECT_EQ(v.status, run.status == 0 ? 1 : run.status);
}

INSTANTIATE_TEST_SUITE_P(Runs, RecordedFailure, testing::ValuesIn(test::recorded_failures()),
                         [](const testing::TestParamInfo<test::RecordedRun>& param) {
                             return "run" + std::to_string(param.index);
                         });

TEST(Classify, HintsNameTheAddressOrFileTheLinesGave) {
    struct Case {
        std::vector<std::string> lines;
        std::string in_hint;
    };
    const std::vector<Case> cases = {
        {{"Error: checksum mismatch - attempting binary compare",
          "diff 0 address 0x08000010. Was 0xff instead of 0x58",
          "diff 1 address 0x08000011. Was 0xff instead of 0x58"},
         "首个不同的地址 0x08000010"},
        {{"Warn : no flash bank found for address 0x08010000",
          "Warn : no flash bank found for address 0x08010400"},
         "从 0x08010000 起的数据没有写入"},
        {{"Error: couldn't open fw/no such.bin"}, "无法打开 fw/no such.bin"},
        {{"embedded:startup.tcl:28: Error: Can't find interface/cmsis-dap-tcp.cfg"},
         "OpenOCD 0.12.0 不支持 CMSIS-DAP TCP"},
    };
    for (const Case& c : cases)
        EXPECT_THAT(judge(read(c.lines), 1).hint, HasSubstr(c.in_hint)) << c.lines.front();
}

// The first failure sign names the cause: what follows is mostly its consequence.
TEST(Classify, FirstSignWins) {
    EXPECT_EQ(judge(read({"Warn : no flash bank found for address 0x08010000",
                          "Error: Failed to read memory at 0x08010004"}),
                    1)
                  .cause,
              Cause::outside_flash);
    EXPECT_EQ(judge(read({"read protection is on",
                          "Error: JTAG scan chain interrogation failed: all ones"}),
                    1)
                  .cause,
              Cause::read_protected);
}

TEST(Classify, StartFailureAndStop) {
    EXPECT_EQ(judge(read({"启动 OpenOCD 失败: No such file or directory"}), -1).cause,
              Cause::openocd_missing);
    EXPECT_EQ(judge(read({"Error: open failed"}), -1).cause, Cause::openocd_missing);
    const Verdict stopped = judge(read({"Info : flash size = 64 KiB"}), 143, true);
    EXPECT_EQ(stopped.cause, Cause::stopped);
    EXPECT_EQ(stopped.status, 143);
    // OpenOCD may finish its script after the stop signal: then the run did succeed.
    EXPECT_TRUE(judge(read({}), 0, true).ok());
}

TEST(Classify, SuccessHasNoCauseAndKeepsWhatItLearned) {
    // Recorded: detect on a protected chip, then flash with each command its own -c.
    const RunFacts detect =
        read({"Info : device id = 0x19090410", "Info : flash size = 64 KiB",
              "flash 'stm32f1x' found at 0x08000000", "option byte register = 0xffffff02",
              "read protection: on", "user data = 0xffff"});
    const Verdict v = judge(detect, 0);
    EXPECT_TRUE(v.ok());
    EXPECT_EQ(v.cause, Cause::none);
    EXPECT_EQ(v.hint, "");
    EXPECT_EQ(detect.device_id, 0x19090410u);
    EXPECT_EQ(detect.flash_size, 65536);
    EXPECT_EQ(detect.read_protected, true);
    EXPECT_EQ(read({"read protection: off"}).read_protected, false);
    EXPECT_EQ(read({}).read_protected, std::nullopt);

    const RunFacts flash = read(
        {"auto erase enabled", "wrote 2048 bytes from file /tmp/app.bin in 0.906319s (2.207 KiB/s)",
         "verified 2048 bytes in 0.025829s (77.432 KiB/s)"});
    EXPECT_EQ(flash.bytes_written, 2048);
    EXPECT_EQ(flash.bytes_verified, 2048);
    EXPECT_EQ(read({"dumped 65536 bytes in 0.921785s (69.431 KiB/s)"}).bytes_dumped, 65536);
    // A file whose name looks like a result line is not one.
    EXPECT_EQ(read({"Error: couldn't open wrote 5 bytes.bin"}).bytes_written, std::nullopt);
}

TEST(Classify, IdentifiersAreUniqueLowerCaseWords) {
    std::set<std::string> seen;
    for (const CauseInfo& info : all_causes()) {
        EXPECT_TRUE(seen.insert(std::string(info.id)).second) << info.id;
        for (char c : info.id)
            EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '_') << info.id;
        EXPECT_FALSE(info.label.empty());
        EXPECT_FALSE(info.hint.empty());
        EXPECT_EQ(&cause_info(info.cause), &info);
    }
}

} // namespace
} // namespace corvane::openocd_runner
