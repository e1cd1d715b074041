#include "cli_fixture.hpp"
#include "image_files.hpp"

#include "common/text.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <csignal>
#include <regex>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;

using CommandLine = CliTest;

TEST_F(CommandLine, HelpListsEveryOptionOnStdout) {
    const RunResult r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.out, HasSubstr("Corvane — GD32 固件烧录 · 补齐 · 镜像拼接 (无参数则启动 GUI)"));
    for (const char* text :
         {"--seconds", "GUI 自动退出秒数(冒烟测试)", "--merge", "拼接 Bootloader + APP → 整片镜像",
          "--app-addr", "--merge APP 地址(默认 0x08002000)", "--flag-value",
          "--merge 标志值(默认 0xEEEEEEEE)", "--base", "BIN 烧录基地址(默认 0x08000000)",
          "-o,--output", "--scripts", "OpenOCD scripts 目录(默认自动定位)", "--no-reset",
          "--flash-size", "Flash 大小(默认 0x10000, --erase/--read/--merge 用)"})
        EXPECT_THAT(r.out, HasSubstr(text));
    EXPECT_EQ(run({"-h"}).status, 0);
}

TEST_F(CommandLine, UsageErrorsEndWithStatusTwoOnStderr) {
    write_bytes(at("a.bin"), pattern_bytes(10));
    const std::vector<std::vector<std::string>> cases = {
        {"--detect", "--erase"},
        {"--pad", "a.bin", "--merge", "a.bin", "a.bin"},
        {"--flash", "a.bin", "--version"},
        {"--no-such-option"},
        {"--seconds", "abc"},
        {"--seconds", "0x10"},
        {"--speed", "4kk"},
        {"--speed", "4000; echo x"},
        {"--speed", "-5"},
        {"--merge", "a.bin"},
        {"--merge", "a.bin", "a.bin", "--merge", "a.bin"},
        {"--detect=0"},
        {"--no-erase=0", "--flash", "a.bin"},
        {"--det=1"},
        {"--reset=true"},
        {"--pad"},
        {"--fla", "a.bin"}, // ambiguous: --flash, --flag-addr, --flag-value, --flash-size
        {"--pa", "a.bin"},  // ambiguous: --pad, --pad-byte
        {"stray"},
        // A value left out is missing, not the next option.
        {"--pad", "--align", "2k"},
        {"--flash", "--detect"},
        {"-o", "--pad", "a.bin"},
        {"--merge", "a.bin", "--detect"},
        // Only a flash programs the changed pages; a compare and a blank check are operations.
        {"--only-changed"},
        {"--only-changed", "--compare", "a.bin"},
        {"--flash", "a.bin", "--only-changed", "--no-erase"},
        {"--compare", "a.bin", "--blank-check"},
        {"--blank-check", "--flash", "a.bin"},
        {"--blank-check=1"},
        {"--compare"},
        // The station's options would be ignored anywhere else: a board left unlocked or
        // unnumbered while the run says it is done.
        {"--flash", "a.bin", "--lock-after"},
        {"--flash", "a.bin", "--serial-number", "1000", "--serial-at", "0x0800FC00"},
        {"--erase", "--count", "5"},
        {"--detect", "--log", "x.csv"},
        {"--flash", "a.bin", "--allow-repeat"},
        {"--pad", "a.bin", "--serial-format", "u16le"},
        {"--production", "a.bin", "--serial-at", "0x0800FC00"},
        {"--production", "a.bin", "--serial-format", "ascii:8"},
        // The ledger belongs to the station and to the log written from it.
        {"--ledger", "line.db"},
        {"--ledger", "line.db", "--flash", "a.bin"},
        {"--export-log", "all.csv", "--pad", "a.bin"},
        // Holding the reset line is for the chip: the file operations and the station refuse it.
        {"--connect-under-reset"},
        {"--pad", "a.bin", "--connect-under-reset"},
        {"--version", "--connect-under-reset"},
        {"--production", "a.bin", "--connect-under-reset"},
        {"--connect-under-reset=1", "--detect"},
        // Option bytes are written only by the operation that shows them.
        {"--set-option", "data0=1"},
        {"--detect", "--set-option", "data0=1"},
        {"--option-bytes", "--lock"},
        {"--option-bytes=1"},
    };
    for (const auto& args : cases) {
        const RunResult r = run(args);
        EXPECT_EQ(r.status, 2) << args.front();
        EXPECT_EQ(r.out, "") << args.front();
        EXPECT_THAT(r.err, StartsWith("Usage: corvane")) << args.front();
        EXPECT_THAT(r.err, HasSubstr("error: 命令行参数有误: ")) << args.front();
    }
}

// Scripts append overrides, leave values empty and pass file names as they are.
TEST_F(CommandLine, ValuesAsScriptsGiveThem) {
    write_bytes(at("app.bin"), pattern_bytes(1000));
    EXPECT_EQ(run({"--pad", "app.bin", "--align", "2048", "--align", "4096"}).status, 0);
    EXPECT_EQ(read_bytes(at("app_pad.bin")).size(), 4096u);
    // An empty "=" value is empty: it neither swallows the next option nor is refused.
    const RunResult r = run({"--pad", "app.bin", "--output=", "--pad-byte=", "--align", "16"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("补齐完成: app_pad.bin"));
    EXPECT_EQ(read_bytes(at("app_pad.bin")).size(), 1008u);
    EXPECT_EQ(read_bytes(at("app_pad.bin")).back(), 0xFF);

    write_bytes(at("[bl.bin]"), pattern_bytes(16, 3));
    write_bytes(at("bl.bin"), pattern_bytes(32, 9));
    const RunResult m = run({"--merge", "x", "y", "--merge", "[bl.bin]", "app.bin", "-o", "o.bin"});
    EXPECT_EQ(m.status, 0) << m.err;
    EXPECT_THAT(m.out, HasSubstr("  Bootloader 16 B @0x08000000"));
    const auto image = read_bytes(at("o.bin"));
    EXPECT_EQ(std::vector<std::uint8_t>(image.begin(), image.begin() + 16), pattern_bytes(16, 3));
}

TEST_F(CommandLine, MergeNeverWritesOverAnInput) {
    write_bytes(at("fw_BL.bin"), pattern_bytes(16, 3));
    write_bytes(at("fw"), pattern_bytes(16, 7));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--merge", "fw_BL.bin", "fw"},
          {"--merge", "fw_BL.bin", "fw", "-o", "fw"}}) {
        const RunResult r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.err, testing::StartsWith("拼接失败: output "));
        EXPECT_THAT(r.err, HasSubstr("is one of the input files"));
    }
    EXPECT_EQ(read_bytes(at("fw_BL.bin")), pattern_bytes(16, 3));
    EXPECT_EQ(read_bytes(at("fw")), pattern_bytes(16, 7));
    // Padding in place stays allowed: its input is read whole first.
    EXPECT_EQ(run({"--pad", "fw", "-o", "fw", "--align", "32"}).status, 0);
    EXPECT_EQ(read_bytes(at("fw")).size(), 32u);
}

#ifndef _WIN32
// A copy of /dev/null made here, so that a fault cannot replace the system's own.
TEST_F(CommandLine, OutputToADeviceStaysADevice) {
    if (::mknod(at("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        GTEST_SKIP() << "device nodes can only be made by the superuser";
    write_bytes(at("app.bin"), pattern_bytes(1000));
    const RunResult r = run({"--pad", "app.bin", "-o", "null"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_character_file(at("null")));
}

// The size that counts is what was read, and an existing input is never reported missing.
TEST_F(CommandLine, PadOfAFileTheSystemReportsEmpty) {
    if (!fs::is_regular_file("/proc/version"))
        GTEST_SKIP() << "no /proc/version";
    const RunResult r = run({"--pad", "/proc/version", "-o", "v.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, testing::Not(HasSubstr("原始 0 B")));
    write_bytes(at("app.bin"), pattern_bytes(10));
    const RunResult in_proc = run({"--pad", "app.bin", "-o", "/proc/version"});
    EXPECT_EQ(in_proc.status, 1);
    EXPECT_THAT(in_proc.err, testing::StartsWith("补齐失败: /proc/version: "));
    EXPECT_THAT(in_proc.err, testing::Not(HasSubstr(".tmp")));
}
#endif

// Without a ledger there is no log to write: said, and nothing written.
TEST_F(CommandLine, ExportingTheLogNeedsALedger) {
    const RunResult r = run({"--export-log", "all.csv", "--ledger", "line.db"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("生产台账不存在"));
    EXPECT_FALSE(std::filesystem::exists(at("all.csv")));
    EXPECT_FALSE(std::filesystem::exists(at("line.db")));
}

TEST_F(CommandLine, AcceptsUnambiguousPrefixes) {
    write_bytes(at("app.bin"), pattern_bytes(1000));
    const RunResult r = run({"--pad", "app.bin", "--al=2k", "--pad-b", "0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_bytes(at("app_pad.bin")).size(), 2048u);
    EXPECT_EQ(read_bytes(at("app_pad.bin")).back(), 0);
}

TEST_F(CommandLine, PadReportsSizesAndNamesTheOutput) {
    write_bytes(at("app.bin"), pattern_bytes(1000));
    const RunResult r = run({"--pad", "app.bin", "--align", "1k"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Exactly these two lines: scripts take them by position.
    EXPECT_EQ(r.out, "补齐完成: app_pad.bin\n  原始 1000 B → 补齐后 1024 B (+24), 对齐 1024 B\n");
    const auto padded = read_bytes(at("app_pad.bin"));
    EXPECT_EQ(padded.size(), 1024u);
    EXPECT_EQ(padded.back(), 0xFF);
}

TEST_F(CommandLine, PadDefaultOutputNames) {
    const std::vector<std::pair<std::string, std::string>> names = {
        {"fw", "fw_pad"},
        {"a.b.bin", "a.b_pad.bin"},
        {".hidden", ".hidden_pad"},
        {"固件 v1.BIN", "固件 v1_pad.BIN"}};
    for (const auto& [in, out] : names) {
        write_bytes(at(in), pattern_bytes(4));
        const RunResult r = run({"--pad", path_arg(in)});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(fs::is_regular_file(at(out))) << out;
    }
}

TEST_F(CommandLine, PadFillByteTakesTheLowByteOrDefaults) {
    for (const auto& [byte, fill] : std::vector<std::pair<std::string, int>>{
             {"zz", 0xFF}, {"0x1FF", 0xFF}, {"0x12", 0x12}, {"", 0xFF}}) {
        write_bytes(at("app.bin"), pattern_bytes(3));
        const RunResult r =
            run({"--pad", "app.bin", "--align", "4", "--pad-byte", byte, "-o", "out.bin"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_bytes(at("out.bin")).back(), fill) << byte;
    }
}

TEST_F(CommandLine, PadOfAnAlignedFileCopiesIt) {
    write_bytes(at("app.bin"), pattern_bytes(2048));
    const RunResult r = run({"--pad", "app.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, HasSubstr("原始 2048 B → 补齐后 2048 B (+0), 对齐 1024 B"));
    EXPECT_EQ(read_bytes(at("app_pad.bin")), pattern_bytes(2048));
}

#if defined(CORVANE_FSYNC_SPY) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A termination signal that arrives while the output is being replaced ends the program only
// once the new file has taken the old one's place: neither a temporary beside it nor the old
// content under its name is left.
TEST_F(CommandLine, ASignalDuringTheReplaceWaitsUntilTheNewFileIsInPlace) {
    write_bytes(at("app.bin"), pattern_bytes(1000));
    write_text(at("app_pad.bin"), "OLD");
    const RunResult r = run({"--pad", "app.bin"}, {"LD_PRELOAD=" CORVANE_FSYNC_SPY,
                                                   fmt::format("FSYNC_SPY_RAISE={}", SIGTERM)});
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    EXPECT_EQ(read_bytes(at("app_pad.bin")).size(), 1024u);
    for (const auto& entry : fs::directory_iterator(home.path()))
        EXPECT_FALSE(is_temporary_name(path_text(entry.path().filename()))) << entry.path();
}
#endif

TEST_F(CommandLine, PadStopsWithMessages) {
    write_bytes(at("app.bin"), pattern_bytes(3));
    fs::create_directory(at("dir"));
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--pad", "missing.bin"},
         "找不到输入文件: missing.bin\n原因: 文件无法打开 (file_error)\n"},
        {{"--pad", "dir"}, "找不到输入文件: dir\n原因: 文件无法打开 (file_error)\n"},
        {{"--pad", "app.bin", "--align", "0"},
         "对齐字节无效: 0\n原因: 参数无效 (invalid_argument)\n"},
        {{"--pad", "app.bin", "--align=-1024"}, "对齐字节无效: -1024\n原因: 参数无效"},
        {{"--pad", "app.bin", "--align", " abc"}, "对齐字节无效:  abc\n原因: 参数无效"},
    };
    for (const auto& [args, message] : cases) {
        const RunResult r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.err, StartsWith(message));
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(fs::exists(at("app_pad.bin")));
}

TEST_F(CommandLine, OutputDirectoriesAreCreated) {
    write_bytes(at("app.bin"), pattern_bytes(3));
    EXPECT_EQ(run({"--pad", "app.bin", "-o", "a/b c/out.bin"}).status, 0);
    EXPECT_TRUE(fs::is_regular_file(at("a/b c/out.bin")));
    write_bytes(at("bl.bin"), pattern_bytes(3));
    EXPECT_EQ(run({"--merge", "bl.bin", "app.bin", "--output", "深/层/full.bin"}).status, 0);
    EXPECT_EQ(read_bytes(at("深/层/full.bin")).size(), 0x10000u);

    // A run that fails takes the folders it made with it, and only those.
    fs::create_directory(at("kept"));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--merge", "bl.bin", "app.bin", "--app-addr", "0x07000000", "-o",
                                   "kept/new/deeper/full.bin"},
          {"--pad", "app.bin", "--align", "32m", "-o", "kept/new/out.bin"}}) {
        EXPECT_EQ(run(args).status, 1) << args.front();
        EXPECT_FALSE(fs::exists(at("kept/new"))) << args.front();
        EXPECT_TRUE(fs::is_directory(at("kept"))) << args.front();
    }
}

// The system's words follow a Chinese sentence that says what failed.
TEST_F(CommandLine, FileSystemFailuresEndWithStatusOne) {
    write_bytes(at("app.bin"), pattern_bytes(3));
    write_bytes(at("file"), pattern_bytes(3));
    fs::create_directory(at("taken.bin"));
    const std::string too_long(300, 'n');
    for (const auto& [args, start] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"--pad", "app.bin", "-o", "taken.bin"}, "补齐失败: "},
             {{"--pad", "app.bin", "-o", "file/out.bin"}, "无法创建输出目录: "},
             {{"--pad", "app.bin", "-o", too_long + ".bin"}, "补齐失败: "},
             {{"--merge", "app.bin", "app.bin", "-o", "taken.bin"}, "拼接失败: "},
             {{"--info", too_long + ".bin"}, "找不到文件: "}}) {
        const RunResult r = run(args);
        EXPECT_EQ(r.status, 1) << args.back();
        EXPECT_THAT(r.err, StartsWith(start)) << r.err;
        EXPECT_THAT(r.err,
                    testing::AnyOf(HasSubstr("taken.bin"), HasSubstr("file"), HasSubstr(too_long)))
            << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(fs::is_directory(at("taken.bin")));
}

TEST_F(CommandLine, MergeReportsTheLayout) {
    write_bytes(at("bl.bin"), pattern_bytes(8192));
    write_bytes(at("app.hex"), pattern_bytes(20480));
    const RunResult r = run({"--merge", "bl.bin", "app.hex"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "拼接完成: app_BL.bin\n"
                     "  Bootloader 8192 B @0x08000000\n"
                     "  Application 20480 B @0x08002000\n"
                     "  Flag @0x0800FFFC  镜像 65536 B\n");
    const auto image = read_bytes(at("app_BL.bin"));
    ASSERT_EQ(image.size(), 65536u);
    EXPECT_EQ(std::vector<std::uint8_t>(image.end() - 4, image.end()),
              std::vector<std::uint8_t>(4, 0xEE));
}

TEST_F(CommandLine, MergeTakesItsLayoutOptions) {
    write_bytes(at("bl.bin"), pattern_bytes(16));
    write_bytes(at("app.bin"), pattern_bytes(16));
    const RunResult r =
        run({"--merge", "bl.bin", "app.bin", "--flash-size", "32k", "--app-addr", "0x08001000",
             "--flag-addr", "0x08007FFC", "--flag-value", "nope", "-o", "x.img"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out,
                HasSubstr("  Application 16 B @0x08001000\n  Flag @0x08007FFC  镜像 32768 B"));
    const auto image = read_bytes(at("x.img"));
    ASSERT_EQ(image.size(), 32768u);
    EXPECT_EQ(image[0x1000], pattern_bytes(16)[0]);
    EXPECT_EQ(image.back(), 0xEE);
}

TEST_F(CommandLine, MergeStopsWithMessages) {
    write_bytes(at("bl.bin"), pattern_bytes(16));
    write_bytes(at("app.bin"), pattern_bytes(16));
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--merge", "nobl.bin", "noapp.bin"}, "找不到文件: nobl.bin\n原因: "},
        {{"--merge", "bl.bin", "noapp.bin"}, "找不到文件: noapp.bin\n原因: "},
        {{"--merge", "bl.bin", "app.bin", "--app-addr", "xyz"}, "地址或 Flash 大小无效。\n原因: "},
        {{"--merge", "bl.bin", "app.bin", "--flash-size", "lots"},
         "地址或 Flash 大小无效。\n原因: "},
        {{"--merge", "bl.bin", "app.bin", "--app-addr", "0x07FFFFFF"},
         "拼接失败: APP address is outside the flash range\n原因: "},
        {{"--merge", "bl.bin", "app.bin", "--app-addr", "0x08000008"},
         "拼接失败: bootloader (16 bytes) exceeds APP offset (8 bytes)\n原因: "},
    };
    for (const auto& [args, message] : cases) {
        const RunResult r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.err, StartsWith(message));
    }
    EXPECT_FALSE(fs::exists(at("app_BL.bin")));
}

TEST_F(CommandLine, EmptyOperationValuesFallThrough) {
    write_bytes(at("bl.bin"), pattern_bytes(16));
    write_bytes(at("app.bin"), pattern_bytes(16));
    // An empty --pad does not pad; the merge after it runs, and an empty -o means no -o.
    const RunResult r = run({"--merge", "bl.bin", "app.bin", "-o", ""});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(at("app_BL.bin")));
}

// An empty operation, output or device option counts as not given: an option with a default has
// it, an operation is not asked for (and so excludes nothing). Pad's and merge's own values are
// taken as typed.
TEST_F(CommandLine, EmptyValuesCountAsNotGiven) {
    write_bytes(at("app.bin"), pattern_bytes(1000));
    write_bytes(at("bl.bin"), pattern_bytes(16));
    RunResult r = run({"--pad", "app.bin", "--align="});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, StartsWith("对齐字节无效: \n"));
    EXPECT_FALSE(fs::exists(at("app_pad.bin")));
    for (const char* option : {"--app-addr", "--flag-addr", "--flash-size"}) {
        r = run({"--merge", "bl.bin", "app.bin", option, ""});
        EXPECT_EQ(r.status, 1) << option;
        EXPECT_THAT(r.err, StartsWith("地址或 Flash 大小无效。\n")) << option;
    }
    EXPECT_FALSE(fs::exists(at("app_BL.bin")));
    // A fill byte or flag value that does not parse is the default one.
    r = run({"--pad", "app.bin", "--pad-byte="});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_bytes(at("app_pad.bin")).back(), 0xFF);
    r = run({"--merge", "bl.bin", "app.bin", "--flag-value="});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto image = read_bytes(at("app_BL.bin"));
    EXPECT_EQ(std::vector<std::uint8_t>(image.end() - 4, image.end()),
              std::vector<std::uint8_t>(4, 0xEE));
    r = run({"--pad=", "--info", "app.bin", "--base", ""});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("段 0x08000000-0x080003E7 (1000 B)"));
    EXPECT_EQ(run({"--info", "app.bin", "--pad", ""}).status, 0);
    // The last value counts: an empty one appended by a script takes the operation away.
    EXPECT_EQ(run({"--pad", "app.bin", "--pad=", "--info", "app.bin"}).status, 0);
}

// ---------------------------------------------------------------------------------------------
// HEX and ELF inputs, fingerprints and --info

// The CRC-32 a --json run reported, as a number.
std::uint32_t reported_crc(const std::string& out) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(out, m, std::regex(R"re("crc32":"0x([0-9A-F]{8})")re"))) << out;
    return m.empty() ? 0 : static_cast<std::uint32_t>(std::stoul(m[1].str(), nullptr, 16));
}

TEST_F(CommandLine, MergeOfHexAndElfGivesTheBytesOfTheEquivalentBins) {
    const auto bl = pattern_bytes(6000, 2), app = pattern_bytes(30000, 4);
    write_bytes(at("bl.bin"), bl);
    write_bytes(at("app.bin"), app);
    write_intel_hex(at("bl.hex"), 0x08000000, bl);
    write_elf32_arm(at("app.elf"), 0x08002000, app);
    const RunResult bins = run({"--merge", "bl.bin", "app.bin", "-o", "from-bins.bin"});
    ASSERT_EQ(bins.status, 0) << bins.err;
    const RunResult r = run({"--merge", "bl.hex", "app.elf"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "拼接完成: app_BL.bin\n"
                     "  Bootloader 6000 B @0x08000000\n"
                     "  Application 30000 B @0x08002000\n"
                     "  Flag @0x0800FFFC  镜像 65536 B\n");
    EXPECT_EQ(read_bytes(at("app_BL.bin")), read_bytes(at("from-bins.bin")));
}

TEST_F(CommandLine, MergeToHexNamedOutput) {
    write_bytes(at("bl.bin"), pattern_bytes(100));
    write_bytes(at("app.bin"), pattern_bytes(100));
    const RunResult r = run({"--merge", "bl.bin", "app.bin", "-o", "out/full.HEX"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string hex = read_text(at("out/full.HEX"));
    EXPECT_THAT(hex, StartsWith(":020000040800F2\n:10000000"));
    EXPECT_THAT(hex,
                testing::EndsWith(":10FFF000FFFFFFFFFFFFFFFFFFFFFFFFEEEEEEEE55\n:00000001FF\n"));
}

TEST_F(CommandLine, MergeRefusesAHexSegmentOutsideItsRegion) {
    write_bytes(at("bl.bin"), pattern_bytes(100));
    write_intel_hex(at("app.hex"), 0x08001000, pattern_bytes(64));
    const RunResult r = run({"--merge", "bl.bin", "app.hex"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err,
                StartsWith("拼接失败: APP segment 0x08001000-0x0800103F (64 bytes) is outside its "
                           "region 0x08002000-0x0800FFFB (57340 bytes)\n原因: "));
    EXPECT_FALSE(fs::exists(at("app_BL.bin")));
}

// What Corvane prints must be what zlib computes for the file it wrote.
TEST_F(CommandLine, PrintedCrcIsZlibsForTheWrittenFile) {
    const fs::path python = "/usr/bin/python3";
#ifdef _WIN32
    GTEST_SKIP() << "the build host's Python is not a Windows program";
#endif
    if (!fs::exists(python))
        GTEST_SKIP() << "python3 is not installed";
    write_bytes(at("bl.bin"), pattern_bytes(5000, 9));
    write_bytes(at("app.bin"), pattern_bytes(7777, 3));
    const std::vector<std::pair<std::vector<std::string>, std::string>> runs = {
        {{"--pad", "app.bin", "--align", "4096", "--json"}, "app_pad.bin"},
        {{"--merge", "bl.bin", "app.bin", "--flash-size", "32k", "--flag-addr", "0x08007FFC",
          "--json"},
         "app_BL.bin"},
    };
    for (const auto& [args, written] : runs) {
        const RunResult r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const RunResult zlib = run_program(
            python, {"-c", "import sys, zlib; print(zlib.crc32(open(sys.argv[1], 'rb').read()))",
                     path_arg(written)});
        ASSERT_EQ(zlib.status, 0) << zlib.err;
        EXPECT_EQ(reported_crc(r.out), std::stoul(zlib.out)) << written;
    }
}

TEST_F(CommandLine, InfoShowsFormatSegmentsSizeAndCrc) {
    const std::string hex = ":020000040800F2\n"
                            ":040000003132333432\n"
                            ":050010003536373839D8\n"
                            ":00000001FF\n";
    write_text(at("app.hex"), hex);
    RunResult r = run({"--info", "app.hex"});
    EXPECT_EQ(r.status, 0) << r.err;
    // "123456789" split over two segments: together the CRC-32 check value.
    EXPECT_EQ(r.out, "文件: app.hex\n"
                     "格式: Intel HEX\n"
                     "段 0x08000000-0x08000003 (4 B)  CRC-32 0x9BE3E0A3\n"
                     "段 0x08000010-0x08000014 (5 B)  CRC-32 0x131DA070\n"
                     "总计: 2 段  9 B  CRC-32 0xCBF43926\n");
    r = run({"--info", "app.hex", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(R"("crc32":"0xCBF43926")"));
    EXPECT_THAT(r.out, HasSubstr(R"({"address":"0x08000010","size":5,"crc32":"0x131DA070"})"));
    write_text(at("fw.bin"), "123456789");
    r = run({"--info", "fw.bin", "--base", "0x08002000"});
    EXPECT_EQ(r.out, "文件: fw.bin\n格式: BIN\n段 0x08002000-0x08002008 (9 B)  CRC-32 0xCBF43926\n"
                     "总计: 1 段  9 B  CRC-32 0xCBF43926\n");
}

#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The most memory the program ever held, in KiB, for one run with these arguments.
long peak_kib(const fs::path& exe, std::vector<std::string> args, const fs::path& cwd) {
    args.insert(args.begin(), exe.string());
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(cwd.c_str()) == 0 && std::freopen("/dev/null", "w", stdout))
            ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return usage.ru_maxrss;
}

// Records out of order are each a run until they are sorted: the memory they take must follow
// from the file, not from one allocation per record.
TEST_F(CommandLine, ManyTinyHexRecordsTakeMemoryLikeTheFile) {
    const auto record = [](unsigned offset, unsigned type, std::vector<unsigned> data) {
        unsigned sum = static_cast<unsigned>(data.size()) + (offset >> 8) + (offset & 0xFF) + type;
        std::string line = fmt::format(":{:02X}{:04X}{:02X}", data.size(), offset, type);
        for (unsigned b : data) {
            sum += b;
            line += fmt::format("{:02X}", b);
        }
        return line + fmt::format("{:02X}\n", (0x100 - (sum & 0xFF)) & 0xFF);
    };
    // Twelve pages of one-byte records, each page from its top down.
    std::string file;
    for (unsigned page = 0x0800; page < 0x080C; ++page) {
        file += record(0, 4, {page >> 8, page & 0xFF});
        for (unsigned offset = 0x10000; offset-- > 0;)
            file += record(offset, 0, {0x55});
    }
    file += ":00000001FF\n";
    write_text(at("tiny.hex"), file);
    const long kib = peak_kib(exe, {"--info", "tiny.hex"}, home.path());
    ASSERT_GT(kib, 0);
    EXPECT_LT(kib, static_cast<long>(file.size() / 1024) * 3 + 16 * 1024)
        << "for " << file.size() / 1024 << " KiB of HEX";
}
#endif

TEST_F(CommandLine, InfoRefusals) {
    write_text(at("bad.hex"), ":0100000055AB\n:00000001FF\n");
    write_text(at("fw.bin"), "x");
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--info", "missing.elf"}, "找不到文件: missing.elf\n原因: "},
        {{"--info", "bad.hex"},
         "无法读取固件: bad.hex: Intel HEX line 1: checksum 0xAB is wrong (0xAA expected)\n原因: "},
        {{"--info", "fw.bin", "--base", "x"}, "BIN 基地址无效: x\n原因: "},
        {{"--info", "fw.bin", "--erase"}, ""}, // a usage error: one operation at a time
    };
    for (const auto& [args, err] : cases) {
        const RunResult r = run(args);
        if (err.empty()) {
            EXPECT_EQ(r.status, 2);
            continue;
        }
        EXPECT_EQ(r.status, 1) << args[1];
        EXPECT_THAT(r.err, StartsWith(err));
        EXPECT_EQ(r.out, "");
    }
}

} // namespace
} // namespace corvane::test
