#include "openocd_runner/classify.hpp"

#include "fw_image/chip.hpp"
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
        {{"flash size = 16 KiB", "firmware does not fit the chip's flash, last byte at 0x08004FFF",
          "in procedure 'error'"},
         "芯片的 Flash 只有 16 KiB (0x08000000-0x08003FFF), 固件的数据到 0x08004FFF: 从 "
         "0x08004000 起的部分放不下"},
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

// A flash read that fails says nothing about protection: a read past the end of a smaller flash
// fails the same way, and the advice to unlock would erase the chip. Only the protection bit,
// which the scripts read first, names that cause.
TEST(Classify, AFailedReadAloneIsNoSignOfReadProtection) {
    const Verdict v = judge(
        read({"Error: JTAG-DP STICKY ERROR", "Error: Failed to read memory at 0x08004004"}), 1);
    EXPECT_EQ(v.cause, Cause::unknown);
    EXPECT_THAT(v.hint, testing::Not(HasSubstr("unlock")));
    EXPECT_EQ(judge(read({"read protection is on"}), 1).cause, Cause::read_protected);
}

// OpenOCD echoes the user's file names; whatever they hold, they are no failure sign and no
// fact about the chip.
TEST(Classify, EchoedFileNamesAreNotOpenOcdsWords) {
    const RunFacts flash =
        read({"wrote 2048 bytes from file UNEXPECTED.bin in 0.2s (10 KiB/s)",
              "verified 2048 bytes in 0.007685s (260.247 KiB/s)", "shutdown command invoked"});
    EXPECT_TRUE(judge(flash, 0).ok());
    EXPECT_EQ(flash.bytes_written, 2048);
    EXPECT_TRUE(judge(read({"wrote 16 bytes from file device id = 0x10006444 read protection "
                            "is on.bin in 0.1s"}),
                      0)
                    .ok());
    EXPECT_EQ(read({"wrote 16 bytes from file flash size = 1 KiB.bin in 0.1s"}).flash_size,
              std::nullopt);
    // A missing file is a file error, whatever its name says.
    const Verdict missing = judge(read({"Error: couldn't open not a GD32E23x UNEXPECTED.bin"}), 1);
    EXPECT_EQ(missing.cause, Cause::file_error);
    EXPECT_THAT(missing.hint, HasSubstr("无法打开 not a GD32E23x UNEXPECTED.bin"));
    // A configuration file's name in a script location or a traceback.
    EXPECT_EQ(judge(read({"UNEXPECTED.cfg:10: Error: Can't find interface/x.cfg",
                          "in procedure 'script' ", "at file \"UNEXPECTED.cfg\", line 10"}),
                    1)
                  .cause,
              Cause::openocd_missing);
    EXPECT_EQ(judge(read({"Error: couldn't open read protection is on.hex"}), 1).cause,
              Cause::file_error);
    // The one name that tells: OpenOCD 0.12.0 has no interface file for the network probe.
    EXPECT_THAT(judge(read({"Error: Can't find interface/cmsis-dap-tcp.cfg"}), 1).hint,
                HasSubstr("OpenOCD 0.12.0 不支持 CMSIS-DAP TCP"));
    EXPECT_THAT(judge(read({"Error: Can't find interface/cmsis-dap-tcp.cfg.old"}), 1).hint,
                testing::Not(HasSubstr("CMSIS-DAP TCP")));
}

// Numbers in OpenOCD's lines are read within bounds: none overflows, none is negative.
TEST(Classify, NumbersAreReadWithBounds) {
    EXPECT_EQ(read({"Info : flash size = 9007199254740993 KiB"}).flash_size, std::nullopt);
    EXPECT_EQ(read({"Info : flash size = 99999999999999999999999 KiB"}).flash_size, std::nullopt);
    EXPECT_EQ(read({"Info : flash size = -16 KiB"}).flash_size, std::nullopt);
    EXPECT_EQ(read({"Info : flash size = 0 KiB"}).flash_size, std::nullopt);
    EXPECT_EQ(read({"Info : flash size = 16384 KiB"}).flash_size, 16384 * 1024);
    EXPECT_EQ(read({"Info : flash size = 16385 KiB"}).flash_size, std::nullopt);
    EXPECT_EQ(read({"wrote -5 bytes from file a.bin in 0.1s"}).bytes_written, std::nullopt);
    EXPECT_EQ(read({"dumped 18446744073709551615 bytes in 1s"}).bytes_dumped, std::nullopt);
    EXPECT_EQ(read({"Info : device id = 0x119090410"}).device_id, std::nullopt);
    EXPECT_EQ(read({"Info : device id = -1"}).device_id, std::nullopt);
}

// A stop that reached OpenOCD after its last command had run stopped nothing on the chip: the
// run ends stopped, but says the operation completed.
TEST(Classify, AStopAfterTheScriptCompletedSaysSo) {
    const RunFacts finished = read({"wrote 2048 bytes from file app.bin in 0.2s",
                                    "verified 2048 bytes in 0.01s", "shutdown command invoked"});
    const Verdict late = judge(finished, 143, true, Operation::flash);
    EXPECT_EQ(late.cause, Cause::stopped);
    EXPECT_EQ(late.status, 143);
    EXPECT_TRUE(late.completed);
    EXPECT_THAT(late.hint, HasSubstr("已经完成"));
    EXPECT_THAT(late.hint, testing::Not(HasSubstr("不完整")));

    const Verdict cut =
        judge(read({"wrote 2048 bytes from file app.bin in 0.2s"}), 143, true, Operation::flash);
    EXPECT_FALSE(cut.completed);
    EXPECT_THAT(cut.hint, HasSubstr("Flash 内容不完整"));
    // A read changes nothing on the chip: no word about incomplete flash, either way.
    for (const RunFacts& facts :
         {read({}), read({"dumped 16 bytes in 0.1s", "shutdown command invoked"})}) {
        const Verdict r = judge(facts, 143, true, Operation::read);
        EXPECT_EQ(r.cause, Cause::stopped);
        EXPECT_THAT(r.hint, testing::Not(HasSubstr("Flash 内容不完整")));
    }
    EXPECT_TRUE(judge(read({"dumped 16 bytes in 0.1s", "shutdown command invoked"}), 143, true,
                      Operation::read)
                    .completed);
    // A run whose lines show a failure did not complete, whatever came after.
    EXPECT_FALSE(judge(read({"not a GD32E23x (device id 0x10006440)", "shutdown command invoked"}),
                       143, true)
                     .completed);
}

TEST(Classify, DetectSaysWhatItFoundInOneLine) {
    const RunFacts found = read(
        {"Info : device id = 0x19090410", "Info : flash size = 64 KiB", "read protection: off"});
    EXPECT_EQ(result_notes(Operation::detect, found, judge(found, 0)),
              std::vector<std::string>{"芯片 GD32E23x (0x19090410), Flash 64 KiB, 读保护: 关"});
    const RunFacts locked = read(
        {"Info : device id = 0x19090410", "Info : flash size = 16 KiB", "read protection: on"});
    EXPECT_EQ(result_notes(Operation::detect, locked, judge(locked, 0)),
              std::vector<std::string>{"芯片 GD32E23x (0x19090410), Flash 16 KiB, 读保护: 开"});
    EXPECT_TRUE(result_notes(Operation::detect, locked, judge(locked, 1)).empty());
}

TEST(Classify, AProtectionAlreadyAsAskedIsSaid) {
    const RunFacts on = read({"read protection already on: unchanged", "shutdown command invoked"});
    EXPECT_TRUE(on.protection_unchanged);
    EXPECT_EQ(on.read_protected, true);
    EXPECT_EQ(result_notes(Operation::lock, on, judge(on, 0)),
              std::vector<std::string>{"读保护已开启, 未改动"});
    const RunFacts off = read({"read protection already off: unchanged"});
    EXPECT_EQ(off.read_protected, false);
    EXPECT_EQ(result_notes(Operation::unlock, off, judge(off, 0)),
              std::vector<std::string>{"读保护未开启, 未改动"});
    const RunFacts changed = read({"stm32x locked"});
    EXPECT_FALSE(changed.protection_unchanged);
    EXPECT_TRUE(result_notes(Operation::lock, changed, judge(changed, 0)).empty());
}

TEST(Classify, AnEraseOrReadCutToTheChipsFlashSaysSo) {
    const RunFacts small = read({"flash size = 16 KiB", "dumped 16384 bytes in 0.1s"});
    for (const Operation operation : {Operation::read, Operation::erase}) {
        EXPECT_EQ(covered_size(operation, small, 0x10000), 0x4000);
        EXPECT_EQ(covered_size(operation, small, 0x1000), 0x1000);
        EXPECT_EQ(covered_size(operation, small, std::nullopt), 0x4000);
        EXPECT_EQ(covered_size(operation, read({}), 0x1000), 0x1000);
    }
    EXPECT_EQ(
        result_notes(Operation::read, small, judge(small, 0), 0x10000),
        std::vector<std::string>{"芯片的 Flash 只有 16 KiB, 小于给定的 64 KiB: 读取了整片 16 KiB"});
    EXPECT_EQ(
        result_notes(Operation::erase, small, judge(small, 0), 0x10000),
        std::vector<std::string>{"芯片的 Flash 只有 16 KiB, 小于给定的 64 KiB: 擦除了整片 16 KiB"});
    EXPECT_TRUE(result_notes(Operation::read, small, judge(small, 0), 0x4000).empty());
    EXPECT_TRUE(result_notes(Operation::read, small, judge(small, 0)).empty());
    EXPECT_TRUE(result_notes(Operation::read, small, judge(small, 1), 0x10000).empty());
}

// Flash is erased in whole pages: an erase whose size ends inside a page takes that page too,
// and says so; a read takes exactly the bytes asked for.
TEST(Classify, AnEraseEndingInsideAPageTakesThePage) {
    const RunFacts small = read({"flash size = 16 KiB"});
    EXPECT_EQ(covered_size(Operation::erase, small, 0x1100), 0x1400);
    EXPECT_EQ(covered_size(Operation::erase, small, 0x3F01), 0x4000);
    EXPECT_EQ(covered_size(Operation::read, small, 0x1100), 0x1100);
    EXPECT_EQ(result_notes(Operation::erase, small, judge(small, 0), 0x1100),
              std::vector<std::string>{"Flash 按整页 (1 KiB) 擦除: 给定的 4352 B 擦除了 5 KiB"});
    EXPECT_TRUE(result_notes(Operation::erase, small, judge(small, 0), 0x1400).empty());
    EXPECT_TRUE(result_notes(Operation::read, small, judge(small, 0), 0x1100).empty());
    EXPECT_EQ(fw_image::whole_pages(INT64_MAX), INT64_MAX);
}

// The identify script's unique id line: three words of exactly eight hex digits, nothing else.
TEST(Classify, ReadsTheUniqueIdOnlyWhenWhole) {
    using Words = std::array<std::uint32_t, 3>;
    const std::pair<std::string, std::optional<Words>> cases[] = {
        {"unique id = 32334447 30324532 4D495330", Words{0x32334447, 0x30324532, 0x4D495330}},
        {"unique id = 00000000 ffffffff 0000ABCD", Words{0, 0xFFFFFFFF, 0xABCD}},
        {"unique id = 32334447 30324532", std::nullopt},
        {"unique id = 32334447 30324532 4D49533", std::nullopt},
        {"unique id = 32334447 30324532 4D4953301", std::nullopt},
        {"unique id = 3233444 730324532 4D495330", std::nullopt},
        {"unique id = 3233444G 30324532 4D495330", std::nullopt},
        {"unique id = +2334447 30324532 4D495330", std::nullopt},
        {"Error: unique id = 32334447 30324532 4D495330", std::nullopt},
    };
    for (const auto& [line, words] : cases)
        EXPECT_EQ(read({line}).unique_id, words) << line;
    // The first answer counts, as for the device id.
    EXPECT_EQ(
        read({"unique id = 00000001 00000002 00000003", "unique id = 00000004 00000005 00000006"})
            .unique_id,
        (Words{1, 2, 3}));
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
