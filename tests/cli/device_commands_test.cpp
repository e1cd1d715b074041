#include "cli_fixture.hpp"
#include "image_files.hpp"

#include "common/platform.hpp"
#include "common/text.hpp"
#include "openocd_runner/commands.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;
using testing::HasSubstr;
using testing::StartsWith;
using Args = std::vector<std::string>;

// A program directory with the stand-in as its bundled OpenOCD.
class DeviceCommands : public CliTest {
protected:
    StandIn bundled{at("toolchain/openocd/bin/openocd.exe")};
    fs::path scripts = at("toolchain/openocd/openocd/scripts");
    // Keeps any OpenOCD installed on this machine out of the toolchain search.
    std::vector<std::string> no_path{"PATH=" + path_arg("empty-path")};

    DeviceCommands() {
        fs::create_directories(scripts);
        fs::create_directories(at("empty-path"));
        bundled.script("line Info : \\e[32mdevice found\\e[0m\nexit 0\n");
    }

    RunResult run_device(const Args& args) const { return run(args, no_path); }
    void store(std::string_view json) const { write_text(at("flash_gui_settings.json"), json); }
    Args expected_cmd(const Args& tail) const {
        Args cmd{"-s", path_text(scripts),    "-f", "interface/cmsis-dap.cfg",
                 "-f", "target/gd32e23x.cfg", "-c", "adapter speed 4000"};
        cmd.insert(cmd.end(), tail.begin(), tail.end());
        return cmd;
    }
};

// (A function: the chip check is the library's, made when its own file's turn comes.)
const Args& detect_script() {
    static const Args script = {
        "-c",
        "init",
        "-c",
        openocd_runner::CHECK_IDCODE +
            "set id [read_memory 0x40015800 32 1]; if {($id & 0xFFF) != 0x410} {error [format "
            "{not a GD32E23x (device id 0x%08X)} $id]}",
        "-c",
        "flash probe 0",
        "-c",
        "if {[read_memory 0x4002201C 32 1] & 2} {echo {read protection: on}} else {echo {read "
        "protection: off}}",
        "-c",
        "shutdown"};
    return script;
}
// What a stop before OpenOCD runs says after its message, as --json says it.
const std::string OPENOCD_MISSING =
    "原因: OpenOCD 无法启动 (openocd_missing)\n找不到 OpenOCD 或它的配置文件, 或它无法运行: 请检查 "
    "OpenOCD 路径和 scripts 目录 (窗口中可点\"自动定位\", 命令行可用 --openocd 和 --scripts)。\n";
const std::string INVALID_ARGUMENT =
    "原因: 参数无效 (invalid_argument)\n请检查命令行参数或设置中的文件、地址和大小。\n";
const std::string REFUSE_IF_PROTECTED =
    "if {[read_memory 0x4002201C 32 1] & 2} {error {read protection is on}}";

TEST_F(DeviceCommands, DetectWithTheBundledToolchain) {
    bundled.script("line Info : \\e[32mdevice found\\e[0m\nout 50%\\r100%\\r\\n\nexit 4\n");
    const RunResult r = run_device({"--detect"});
    EXPECT_EQ(r.status, 4);
    const std::string oc = path_text(bundled.exe());
    EXPECT_THAT(r.out, StartsWith("工具链: " + oc + "  (内置)\n== 检测设备 ==\n命令: " + oc +
                                  " -s " + path_text(scripts) +
                                  " -f interface/cmsis-dap.cfg -f target/gd32e23x.cfg -c "));
    // Stdout ends with OpenOCD's last line; the verdict is on stderr with its cause.
    EXPECT_THAT(r.out, testing::EndsWith(" -c shutdown\nInfo : device found\n50%\n100%\n"));
    EXPECT_EQ(
        r.err,
        "[失败] 检测设备 (退出码 4)\n原因: 原因不明 (unknown)\n请查看上面 OpenOCD 的输出。\n");
    EXPECT_EQ(bundled.last_run(), expected_cmd(detect_script()));
}

struct OperationCase {
    Args args;
    const char* title;
    Args script_tail;
};

class Operations : public DeviceCommands, public testing::WithParamInterface<OperationCase> {};

TEST_P(Operations, PassTheirScripts) {
    const OperationCase& c = GetParam();
    const RunResult r = run_device(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(std::string("== ") + c.title + " ==\n命令: "));
    EXPECT_EQ(bundled.last_run(), expected_cmd(c.script_tail));
}

// The chip's flash size, and the part of it an erase or read covers.
std::string measure_flash(const std::string& clamp) {
    return "set corvane_kib [expr {[read_memory 0x1FFFF7E0 32 1] & 0xFFFF}]; if {$corvane_kib == "
           "0 || $corvane_kib == 0xFFFF} {error {not a GD32E23x (no flash size register)}}; set "
           "corvane_size [expr {$corvane_kib * 1024}]; " +
           clamp + "echo [format {flash size = %d KiB} $corvane_kib]";
}

// Every operation on the flash checks the chip first, before reset halt.
INSTANTIATE_TEST_SUITE_P(
    Table, Operations,
    testing::Values(
        OperationCase{{"--erase", "--flash-size", "32k"},
                      "整片擦除",
                      {"-c", "init", "-c", detect_script()[3], "-c", "reset halt", "-c",
                       REFUSE_IF_PROTECTED, "-c",
                       measure_flash("if {32768 < $corvane_size} {set corvane_size 32768}; "), "-c",
                       "if {$corvane_size == $corvane_kib * 1024} {stm32f1x mass_erase 0} else "
                       "{flash erase_address 0x08000000 $corvane_size}",
                       "-c", "reset halt", "-c", "shutdown"}},
        // Without a size, the chip's own: a 16 KiB part is not erased past its end.
        OperationCase{{"--erase"},
                      "整片擦除",
                      {"-c", "init", "-c", detect_script()[3], "-c", "reset halt", "-c",
                       REFUSE_IF_PROTECTED, "-c", measure_flash(""), "-c", "stm32f1x mass_erase 0",
                       "-c", "reset halt", "-c", "shutdown"}},
        OperationCase{
            {"--flash", "dir/my app.bin"},
            "烧录固件",
            {"-c", "init", "-c", detect_script()[3], "-c", "reset halt", "-c", REFUSE_IF_PROTECTED,
             "-c", "flash write_image erase \"dir/my app.bin\" 0x08000000", "-c",
             "verify_image \"dir/my app.bin\" 0x08000000", "-c", "reset run", "-c", "shutdown"}},
        OperationCase{{"--flash", "app.hex", "--base", "0x08002000", "--no-erase", "--no-verify",
                       "--no-reset"},
                      "烧录固件",
                      {"-c", "init", "-c", detect_script()[3], "-c", "reset halt", "-c",
                       REFUSE_IF_PROTECTED, "-c", "flash write_image \"app.hex\"", "-c",
                       "reset halt", "-c", "shutdown"}},
        OperationCase{{"--reset"}, "复位芯片", {"-c", "init", "-c", "reset run", "-c", "shutdown"}},
        OperationCase{{"--unlock"},
                      "解除读保护",
                      {"-c", "init", "-c", detect_script()[3], "-c", "reset halt", "-c",
                       "if {!([read_memory 0x4002201C 32 1] & 2) && !(([read_memory 0x1FFFF800 "
                       "32 1] & 0xFFFF) != 0x5AA5)} {echo {read protection already off: "
                       "unchanged}} else {set r [stm32f1x unlock 0]; if {![string match {stm32x "
                       "unlocked*} $r]} {error $r}; set r}",
                       "-c", "shutdown"}},
        OperationCase{{"--lock"},
                      "设置读保护",
                      {"-c", "init", "-c", detect_script()[3], "-c", "reset halt", "-c",
                       "if {([read_memory 0x4002201C 32 1] & 2) && (([read_memory 0x1FFFF800 32 "
                       "1] & 0xFFFF) != 0x5AA5)} {echo {read protection already on: unchanged}} "
                       "else {set r [stm32f1x lock 0]; if {![string match {stm32x locked*} $r]} "
                       "{error $r}; set r}",
                       "-c", "shutdown"}}));

const std::string POWER_CYCLE_NOTE =
    "读保护状态在芯片断电再上电后才生效: 请给芯片断电, 再重新上电。\n";

// The new protection state needs a power cycle; said after a change, never after a failure.
TEST_F(DeviceCommands, ProtectionChangesEndWithThePowerCycleNote) {
    for (const char* op : {"--unlock", "--lock"}) {
        bundled.script("line stm32x done\nexit 0\n");
        RunResult r = run_device({op});
        EXPECT_EQ(r.status, 0) << op;
        EXPECT_THAT(r.out, testing::EndsWith("\nstm32x done\n")) << op;
        EXPECT_THAT(r.err, StartsWith("[完成] ")) << op;
        EXPECT_THAT(r.err, testing::EndsWith(" s)\n" + POWER_CYCLE_NOTE)) << op;
        bundled.script("line Error: Target not halted\nexit 1\n");
        r = run_device({op});
        EXPECT_EQ(r.status, 1) << op;
        EXPECT_THAT(r.out, testing::EndsWith("\nError: Target not halted\n")) << op;
        EXPECT_THAT(r.err, StartsWith("[失败] ")) << op;
        EXPECT_THAT(r.err, testing::Not(HasSubstr(POWER_CYCLE_NOTE))) << op;
    }
}

// OpenOCD's own lines first, then what they mean, in Chinese, on the error stream.
TEST_F(DeviceCommands, AFailureThatOpenOcdExplainsGetsAHint) {
    bundled.script("line Info : device id = 0x19090410\nline read protection is on\nexit 1\n");
    const RunResult r = run_device({"--erase"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, testing::EndsWith("\nread protection is on\n"));
    EXPECT_THAT(r.err,
                StartsWith("[失败] 整片擦除 (退出码 1)\n原因: 芯片已读保护 (read_protected)\n"));
    EXPECT_THAT(r.err, HasSubstr("--unlock"));

    bundled.script("line read protection is on\nexit 0\n"); // a success needs no hint
    EXPECT_THAT(run_device({"--erase"}).err,
                testing::MatchesRegex("\\[完成\\] 整片擦除 \\(.* s\\)\n"));
}

// The dump goes to a recognisable temporary beside the output and becomes the output only when
// OpenOCD succeeded; quotes and backslashes inside the script survive the child's command line
// on Windows.
TEST_F(DeviceCommands, ReadDumpsBesideTheOutputAndKeepsItOnSuccess) {
    fs::create_directories(at("输出 目录"));
    std::vector<std::string> names{"out.bin", "输出 目录/读 [1] $x.bin"};
#ifdef _WIN32
    names.push_back("输出 目录\\读.bin");
#else
    names.push_back("输出 目录/读 \"1\".bin");
#endif
    for (const std::string& name : names) {
        bundled.script("dump DUMPED\nexit 0\n");
        const RunResult r = run_device({"--read", name});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_THAT(r.out, HasSubstr("== 读取 Flash ==\n命令: "));
        const Args run = bundled.last_run();
        const std::string script = run.at(run.size() - 3);
        // On Windows a folder name OpenOCD's ANSI arguments cannot carry reaches it in its
        // short form.
        const std::string folder =
            path_text(u8path(ansi_safe_path(path_text(at("输出 目录")))).filename());
        const std::string dir = name.starts_with("输出 目录") ? folder + "/" : "";
        const std::string head = "dump_image \"" + dir;
        const std::string tail = "\" 0x08000000 $corvane_size";
        ASSERT_TRUE(script.starts_with(head) && script.ends_with(tail)) << script;
        EXPECT_TRUE(is_temporary_name(
            script.substr(head.size(), script.size() - head.size() - tail.size())))
            << script;
        EXPECT_EQ(read_text(at(name)), "DUMPED");
        // A finished read names the file it saved, not OpenOCD's temporary.
        EXPECT_THAT(r.err, HasSubstr("已保存: " + name + "\n")) << r.err;
        for (const auto& entry : fs::directory_iterator(at(dir.empty() ? "." : "输出 目录")))
            EXPECT_FALSE(path_text(entry.path().filename()).ends_with(".tmp"))
                << "left behind: " << entry.path();
    }
}

#if defined(CORVANE_FSYNC_SPY) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// OpenOCD's dump, like every file Corvane writes, is on the disk before it takes the old file's
// place: a power cut just after the run must not leave an empty dump under the output's name.
TEST_F(DeviceCommands, TheDumpIsOnTheDiskBeforeItTakesTheOutputsPlace) {
    write_text(at("dump.bin"), "PREVIOUS");
    bundled.script("dump DUMPED\nexit 0\n");
    const fs::path log = at("synced.txt");
    const RunResult r = run({"--read", "dump.bin"}, {no_path[0], "LD_PRELOAD=" CORVANE_FSYNC_SPY,
                                                     "FSYNC_SPY_LOG=" + path_text(log)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_text(at("dump.bin")), "DUMPED");
    std::vector<std::string> synced_by_corvane;
    std::istringstream lines(fs::exists(log) ? read_text(log) : "");
    const std::string by_corvane = path_text(exe.filename()) + " ";
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(by_corvane))
            synced_by_corvane.push_back(
                path_text(fs::path(line.substr(by_corvane.size())).filename()));
    ASSERT_EQ(synced_by_corvane.size(), 1u) << (fs::exists(log) ? read_text(log) : "no syncs");
    EXPECT_TRUE(is_temporary_name(synced_by_corvane[0])) << synced_by_corvane[0];
}
#endif

TEST_F(DeviceCommands, AFailedReadKeepsThePreviousDump) {
    write_text(at("dump.bin"), "PREVIOUS");
    bundled.script("dump PART\nline Error: timed out\nexit 1\n");
    const RunResult r = run_device({"--read", "dump.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_text(at("dump.bin")), "PREVIOUS");
    // OpenOCD ends well but leaves no dump: a failure, not an empty success.
    bundled.script("exit 0\n");
    const RunResult lost = run_device({"--read", "dump.bin"});
    EXPECT_EQ(lost.status, 1);
    EXPECT_THAT(lost.err,
                StartsWith("[失败] 读取 Flash (退出码 1)\n原因: 文件无法打开 (file_error)\n"
                           "无法保存结果: dump.bin: "));
    EXPECT_EQ(read_text(at("dump.bin")), "PREVIOUS");
    for (const auto& entry : fs::directory_iterator(home.path()))
        EXPECT_THAT(path_text(entry.path().filename()), testing::Not(testing::EndsWith(".tmp")));
}

#ifndef _WIN32
// A backslash is part of a POSIX file name: the dump must land in exactly that file.
TEST_F(DeviceCommands, ReadKeepsABackslashInAPosixName) {
    bundled.script("dump X\nexit 0\n");
    EXPECT_EQ(run_device({"--read", "back\\slash.bin"}).status, 0);
    EXPECT_EQ(read_text(at("back\\slash.bin")), "X");
    EXPECT_FALSE(fs::exists(at("back/slash.bin")));
}
#endif

TEST_F(DeviceCommands, CommandLineValuesOverStoredOnes) {
    store(R"({"speed": "8000", "serial": "S1", "interface": "interface/cmsis-dap.cfg",
              "target": "gd32e23x.cfg", "extra": "gdb_port disabled"})");
    EXPECT_EQ(run_device({"--reset", "--speed", "0"}).status, 0);
    EXPECT_EQ(bundled.last_run(), (Args{"-s", path_text(scripts), "-f", "interface/cmsis-dap.cfg",
                                        "-f", "target/gd32e23x.cfg", "-c", "adapter speed 8000",
                                        "-c", "adapter serial \"S1\"", "-c", "gdb_port disabled",
                                        "-c", "init", "-c", "reset run", "-c", "shutdown"}));
    EXPECT_EQ(run_device({"--reset", "--speed", "1000", "--serial", "S2", "--target", "other.cfg",
                          "--interface", "my/probe.cfg"})
                  .status,
              0);
    EXPECT_EQ(bundled.last_run(),
              (Args{"-s", path_text(scripts), "-f", "my/probe.cfg", "-f", "target/other.cfg", "-c",
                    "adapter speed 1000", "-c", "gdb_port disabled", "-c", "init", "-c",
                    "reset run", "-c", "shutdown"}));
}

TEST_F(DeviceCommands, SerialReachesEveryProbeThatTakesOne) {
    for (const char* interface : {"interface/stlink.cfg", "interface/jlink.cfg"}) {
        store(std::string(R"({"interface": ")") + interface + R"("})");
        EXPECT_EQ(run_device({"--detect", "--serial", "ABC"}).status, 0);
        const Args cmd = bundled.last_run();
        EXPECT_THAT(cmd, testing::Contains(interface));
        EXPECT_THAT(cmd, testing::Contains("adapter serial \"ABC\""));
    }
}

// Stored values of another type than the default's count as the default: a null never reaches
// OpenOCD as the text "null", a number is not taken for a speed.
// A number is its text (see StoredNumbersAreTheirTextAndDamagedFilesAreSaid); what has no text
// form counts as the default.
TEST_F(DeviceCommands, StoredValuesWithoutATextFormCountAsDefaults) {
    for (const char* stored : {R"({"speed": null, "serial": [5], "interface": null,
                                  "target": [1], "extra": {"a": 1}})",
                               // A boolean is no text either: "true" is no serial number or speed.
                               R"({"speed": true, "serial": true, "interface": false,
                                  "target": true, "extra": true})"}) {
        store(stored);
        const RunResult r = run_device({"--reset"});
        EXPECT_EQ(r.status, 0) << stored << r.err;
        EXPECT_EQ(bundled.last_run(),
                  expected_cmd({"-c", "init", "-c", "reset run", "-c", "shutdown"}))
            << stored;
    }
}

// Nothing outside the raw extra command can make OpenOCD run a command of its own.
TEST_F(DeviceCommands, StoredAndTypedValuesCannotRunCommands) {
    struct Case {
        std::string stored;
        Args args;
        int status;
        std::string serial_arg; // for a run that starts: the serial as OpenOCD gets it
    };
    const std::vector<Case> cases = {
        {R"({"serial": "X; exec touch F"})", {"--reset"}, 0, R"(adapter serial "X; exec touch F")"},
        {"{}",
         {"--reset", "--serial", "[exec touch F]"},
         0,
         R"(adapter serial "\[exec touch F\]")"},
        {R"({"speed": "4000; exec touch F"})", {"--reset"}, 1, ""},
        {"{}", {"--reset", "--interface", "interface/cmsis-dap.cfg}; exec touch F; #"}, 1, ""},
        {R"({"target": "t.cfg}; exec touch F; #"})", {"--reset"}, 1, ""},
        // A NUL would cut the argument short, a line end split the word.
        {R"({"serial": "A\u0000B"})", {"--reset"}, 1, ""},
        {R"({"interface": "interface/cmsis-dap.cfg\u0000x"})", {"--reset"}, 1, ""},
        {R"({"extra": "echo x\nexec touch F"})", {"--reset"}, 1, ""},
        {"{}", {"--reset", "--serial", "A\x01"}, 1, ""},
    };
    for (const Case& c : cases) {
        store(c.stored);
        const std::size_t runs = bundled.runs().size();
        const RunResult r = run_device(c.args);
        EXPECT_EQ(r.status, c.status) << c.stored << r.err;
        if (c.status == 0) {
            EXPECT_THAT(bundled.last_run(), testing::Contains(c.serial_arg));
        } else {
            EXPECT_EQ(bundled.runs().size(), runs) << "OpenOCD started for " << c.stored;
            EXPECT_THAT(r.err,
                        testing::AnyOf(HasSubstr("适配器速度无效"), HasSubstr("配置文件路径"),
                                       HasSubstr("含有控制字符")));
        }
    }
}

// A settings file saved on Windows, or edited there, has CR LF line ends.
TEST_F(DeviceCommands, SettingsWithCrLfLineEnds) {
    store("{\r\n  \"speed\": \"2500\",\r\n  \"target\": \"x.cfg\"\r\n}");
    EXPECT_EQ(run_device({"--reset"}).status, 0);
    EXPECT_THAT(bundled.last_run(), testing::Contains("adapter speed 2500"));
    EXPECT_THAT(bundled.last_run(), testing::Contains("target/x.cfg"));
}

// A number stored where text belongs is its decimal text; a damaged file is said on stderr,
// not only through the failures its lost values cause.
TEST_F(DeviceCommands, StoredNumbersAreTheirTextAndDamagedFilesAreSaid) {
    store(R"({"speed": 2000})");
    RunResult r = run_device({"--reset"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(bundled.last_run(), testing::Contains("adapter speed 2000"));
    EXPECT_THAT(r.err, testing::Not(HasSubstr("设置文件")));

    for (const char* damaged : {"{\"speed\": \"2500\",}", "// mine\n{}"}) {
        store(damaged);
        r = run_device({"--reset"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_THAT(bundled.last_run(), testing::Contains("adapter speed 4000"));
        EXPECT_THAT(r.err, HasSubstr("设置文件已损坏"));
        EXPECT_THAT(r.err, HasSubstr(path_arg("flash_gui_settings.json")));
        EXPECT_EQ(read_text(at("flash_gui_settings.json")), damaged); // never written
    }
}

TEST_F(DeviceCommands, LegacySettingsAreReadButNothingIsWritten) {
    fs::create_directories(at("config"));
    write_text(at("config/flash_gui_someone.json"), R"({"speed": "123"})");
    EXPECT_EQ(run_device({"--reset"}).status, 0);
    EXPECT_THAT(bundled.last_run(), testing::Contains("adapter speed 123"));
    EXPECT_FALSE(fs::exists(at("flash_gui_settings.json")));
}

TEST_F(DeviceCommands, StoredToolchainIsUsedWithItsScripts) {
    StandIn other(at("elsewhere/oc"));
    other.script("exit 0\n");
    fs::create_directories(at("elsewhere/scripts"));
    const auto json_path = [&](std::string_view name) { // Windows paths hold backslashes
        std::string text;
        for (char c : path_arg(name))
            text += c == '\\' ? std::string("\\\\") : std::string(1, c);
        return text;
    };
    store(R"({"openocd": ")" + json_path("elsewhere/oc") + R"(", "scripts": ")" +
          json_path("elsewhere/scripts") + R"("})");
    const RunResult r = run_device({"--reset"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, StartsWith("== 复位芯片 =="));
    EXPECT_THAT(other.last_run(), testing::Contains(path_arg("elsewhere/scripts")));
    EXPECT_TRUE(bundled.runs().empty());
}

TEST_F(DeviceCommands, ToolchainStops) {
    StandIn other(at("elsewhere/oc"));
    struct Case {
        Args args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"--detect", "--openocd", path_arg("elsewhere/oc")},
         "找不到 OpenOCD scripts 目录: (空)\n可用 --scripts 指定\n"},
        {{"--detect", "--openocd", path_arg("elsewhere/oc"), "--scripts", path_arg("nodir")},
         "找不到 OpenOCD scripts 目录: " + path_arg("nodir") + "\n可用 --scripts 指定\n"},
        {{"--detect", "--openocd", path_arg("missing.exe")},
         "找不到 OpenOCD: " + path_arg("missing.exe") +
             "\n可用 --openocd 指定, 或把内置工具链放在 exe 旁 toolchain/openocd/\n"},
        {{"--version", "--openocd", path_arg("elsewhere/oc")},
         "找不到 OpenOCD scripts 目录: (空)\n可用 --scripts 指定\n"},
    };
    for (const Case& c : cases) {
        const RunResult r = run_device(c.args);
        EXPECT_EQ(r.status, 1) << c.args.back();
        EXPECT_EQ(r.err, c.err + OPENOCD_MISSING);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(other.runs().empty());
}

TEST_F(DeviceCommands, ToolchainOnTheSearchPathHasNoScripts) {
    fs::remove_all(at("toolchain"));
#ifdef _WIN32
    const std::string name = "bin/openocd.EXE"; // as PATHEXT spells the extension
#else
    const std::string name = "bin/openocd";
#endif
    StandIn on_path(at(name));
    const std::vector<std::string> env{"PATH=" + path_arg("bin"), "PATHEXT=.COM;.EXE"};
    const RunResult r = run({"--detect"}, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "工具链: " + path_arg(name) + "  (PATH)\n");
    EXPECT_EQ(r.err, "找不到 OpenOCD scripts 目录: (空)\n可用 --scripts 指定\n" + OPENOCD_MISSING);
    EXPECT_EQ(run({"--detect", "--scripts", path_arg("empty-path")}, env).status, 0);
}

TEST_F(DeviceCommands, NothingInstalledNamesTheLocalInstallation) {
    fs::remove_all(at("toolchain"));
    const RunResult r = run_device({"--reset"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "工具链: D:/toolchain/openocd/bin/openocd.exe  (本机)\n");
    EXPECT_EQ(r.err, "找不到 OpenOCD: D:/toolchain/openocd/bin/openocd.exe\n可用 --openocd 指定, "
                     "或把内置工具链放在 exe 旁 toolchain/openocd/\n" +
                         OPENOCD_MISSING);
}

TEST_F(DeviceCommands, ScriptErrorsComeBeforeTheToolchain) {
    fs::remove_all(at("toolchain"));
    const std::vector<std::pair<Args, std::string>> cases = {
        {{"--erase", "--flash-size", "0"}, "Flash 大小无效: 0\n"},
        {{"--read", "d.bin", "--flash-size", "lots"}, "Flash 大小无效: lots\n"},
        {{"--flash", "a.BIN", "--base", "zz"}, "BIN 基地址无效: zz\n"},
    };
    for (const auto& [args, err] : cases) {
        const RunResult r = run_device(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, err + INVALID_ARGUMENT);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(DeviceCommands, VersionLine) {
    bundled.script("err Open On-Chip Debugger 0.12.0 (stand-in)\\nmore\\n\n");
    RunResult r = run_device({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "工具链: " + path_text(bundled.exe()) +
                         "  (内置)\nOpen On-Chip Debugger 0.12.0 (stand-in)\n");
    EXPECT_EQ(bundled.last_run(), Args{"--version"});

    write_text(bundled.exe(), "broken"); // not a program any more
    r = run_device({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, testing::EndsWith("\n无法获取版本\n"));
}

TEST_F(DeviceCommands, OpenOcdThatCannotStart) {
    write_text(bundled.exe(), "broken");
    const RunResult r = run_device({"--detect"});
#ifdef _WIN32
    EXPECT_EQ(r.status, -1); // Windows keeps all 32 bits of the status
#else
    EXPECT_EQ(r.status, 255); // -1 as a process status
#endif
    EXPECT_THAT(r.out, HasSubstr("\n启动 OpenOCD 失败: "));
}

// Data outside the flash is refused before OpenOCD starts: OpenOCD itself would skip it with a
// warning and exit 0.
TEST_F(DeviceCommands, FirmwareOutsideTheFlashNeverStartsOpenOcd) {
    write_bytes(at("big.bin"), pattern_bytes(0xE001));
    write_bytes(at("small.bin"), pattern_bytes(16));
    write_bytes(at("16k+1.bin"), pattern_bytes(0x4001));
    write_intel_hex(at("high.hex"), 0x0800FFF0, pattern_bytes(32));
    write_elf32_arm(at("ram.elf"), 0x20000000, pattern_bytes(64));
    write_bytes(at("raw.hex"), pattern_bytes(64)); // no HEX inside: OpenOCD would write it at 0
    const std::vector<std::pair<Args, std::string>> cases = {
        {{"--flash", "big.bin", "--base", "0x08002000"},
         "BIN 数据 0x08002000-0x08010000 (57345 B) 超出 Flash 0x08000000-0x0800FFFF (大小 "
         "0x10000), 未启动 OpenOCD。\n请检查基地址、Flash 大小或固件的链接地址。\n"},
        {{"--flash", "small.bin", "--base", "0x2000", "--no-verify"},
         "BIN 数据 0x00002000-0x0000200F (16 B) 超出 Flash"},
        {{"--flash", "16k+1.bin", "--flash-size", "16k"},
         "BIN 数据 0x08000000-0x08004000 (16385 B) 超出 Flash 0x08000000-0x08003FFF (大小 0x4000)"},
        {{"--flash", "high.hex"}, "Intel HEX 数据 0x0800FFF0-0x0801000F (32 B) 超出 Flash"},
        {{"--flash", "ram.elf"}, "ELF 数据 0x20000000-0x2000003F (64 B) 超出 Flash"},
        {{"--flash", "raw.hex"}, "BIN 数据 0x00000000-0x0000003F (64 B) 超出 Flash"},
    };
    for (const auto& [args, message] : cases) {
        const RunResult r = run_device(args);
        EXPECT_EQ(r.status, 1) << args[1];
        EXPECT_THAT(r.err, StartsWith(message)) << args[1];
        EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(bundled.runs().empty());
}

// OpenOCD tells a file's format by its content whatever its name, and adds the address given
// with a .bin to whatever the file holds; the check before it starts reads the file the same
// way, and a file it cannot read stops the run in Chinese before OpenOCD starts.
TEST_F(DeviceCommands, FirmwareIsReadByItsContentAsOpenOcdReadsIt) {
    write_text(at("app.s19"), "S3090800000001020304E4\nS70508000000F2\n");
    write_intel_hex(at("app.hex"), 0x08001000, pattern_bytes(8));
    fs::copy_file(at("app.hex"), at("hex-inside.bin"));
    write_text(at("bad.hex"), ":0100000055AB\n:00000001FF\n");
    write_text(at("bom.hex"), "\xEF\xBB\xBF:0100000055AA\n:00000001FF\n");
    const std::vector<std::pair<Args, std::string>> cases = {
        {{"--flash", "app.s19"}, "固件: app.s19  S-record  4 B  CRC-32 0xB63CFBCD\n"},
        {{"--flash", "hex-inside.bin", "--base", "0"}, "固件: hex-inside.bin  Intel HEX  8 B"},
        {{"--flash", "hex-inside.bin"},
         "Intel HEX 数据 0x10001000-0x10001007 (8 B) 超出 Flash 0x08000000-0x0800FFFF"},
        {{"--flash", "bad.hex"},
         "无法读取固件, 未启动 OpenOCD: bad.hex: Intel HEX line 1: "
         "checksum 0xAB is wrong (0xAA expected)\n原因: "},
        {{"--flash", "bom.hex"},
         "无法读取固件, 未启动 OpenOCD: bom.hex: Intel HEX text starts "
         "with a UTF-8 byte order mark"},
    };
    std::size_t runs = 0;
    for (const auto& [args, err] : cases) {
        const RunResult r = run_device(args);
        const bool runs_openocd = err.starts_with("固件: ");
        EXPECT_EQ(r.status, runs_openocd ? 0 : 1) << args[1] << r.err;
        EXPECT_THAT(r.err, StartsWith(err)) << args[1];
        EXPECT_EQ(bundled.runs().size(), runs += runs_openocd ? 1 : 0) << args[1];
    }
}

// The check before OpenOCD takes --flash-size or its default 0x10000, never the chip the window
// stored: the board attached may be another (the chip's own size decides inside the run).
TEST_F(DeviceCommands, FlashSizeComesFromTheOptionElseItsDefault) {
    write_bytes(at("app.bin"), pattern_bytes(0x5000));
    store(R"({"chip": "GD32E230F4"})");
    EXPECT_EQ(run_device({"--flash", "app.bin"}).status, 0);
    EXPECT_EQ(run_device({"--flash", "app.bin", "--flash-size="}).status, 0);
    EXPECT_THAT(run_device({"--flash", "app.bin", "--flash-size", "16k"}).err,
                HasSubstr("(大小 0x4000)"));
    write_bytes(at("big.bin"), pattern_bytes(0x10001));
    EXPECT_THAT(run_device({"--flash", "big.bin"}).err, HasSubstr("(大小 0x10000)"));
    EXPECT_EQ(bundled.runs().size(), 2u);
    EXPECT_EQ(run_device({"--flash", "app.bin", "--flash-size", "lots"}).err,
              "Flash 大小无效: lots\n" + INVALID_ARGUMENT);
}

// A prefix of one of the original options means that option, as it always did; an option
// added since takes only the prefixes none of them has.
TEST_F(DeviceCommands, PrefixesPreferTheOriginalOptions) {
    const auto ran_with = [&](const Args& args, const std::string& argument) {
        const RunResult r = run_device(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return testing::Value(bundled.last_run(), testing::Contains(HasSubstr(argument)));
    };
    for (const char* prefix : {"--i", "--in", "--int"})
        EXPECT_TRUE(ran_with({"--reset", prefix, "interface/stlink.cfg"}, "interface/stlink.cfg"))
            << prefix;
    EXPECT_TRUE(ran_with({"--l"}, "set r [stm32f1x lock 0]"));
    EXPECT_TRUE(ran_with({"--u"}, "set r [stm32f1x unlock 0]"));
    write_bytes(at("app.bin"), pattern_bytes(4));
    const RunResult info = run_device({"--inf", "app.bin"});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_THAT(info.out, StartsWith("文件: app.bin\n"));
    const RunResult ambiguous = run_device({"--re"});
    EXPECT_EQ(ambiguous.status, 2);
    EXPECT_THAT(ambiguous.err, HasSubstr("ambiguous option: --re could match --read, --reset\n"));
}

TEST_F(DeviceCommands, FlashPrintsTheFingerprintFirst) {
    write_text(at("app.bin"), std::string(0xE000 - 9, '\xFF') + "123456789"); // up to the end
    const RunResult r = run_device({"--flash", "app.bin", "--base", "0x08002000"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, StartsWith("固件: app.bin  BIN  57344 B  CRC-32 0x"));
    EXPECT_THAT(r.out, StartsWith("工具链: " + path_text(bundled.exe()) +
                                  "  (内置)\n== 烧录固件 ==\n命令: "));
    write_intel_hex(at("app.hex"), 0x08004000, {'1', '2', '3', '4', '5', '6', '7', '8', '9'});
    EXPECT_THAT(run_device({"--flash", "app.hex"}).err,
                StartsWith("固件: app.hex  Intel HEX  9 B  CRC-32 0xCBF43926\n"));
}

// Each line reaches our stdout when OpenOCD prints it, not when OpenOCD ends.
TEST_F(DeviceCommands, OutputArrivesLive) {
    bundled.script("line first\nsleep 3000\nline second\n");
    LiveProgram corvane(exe, {"--detect"}, home.path());
    ASSERT_TRUE(corvane.read_until("first\n")) << corvane.output();
    EXPECT_TRUE(corvane.running()) << "corvane ended before the first line showed";
    EXPECT_EQ(corvane.output().find("second"), std::string::npos);
    EXPECT_EQ(corvane.wait(), 0);
    EXPECT_THAT(corvane.output(), testing::EndsWith("first\nsecond\n"));
}

// The process id the stand-in printed as "pid N".
// The stand-in's process id, once Corvane has passed its whole "pid N" line on; 0 if it never
// does.
// The line may be text or a JSON line event.
long standin_pid(LiveProgram& corvane) {
    for (;;) {
        const std::string& out = corvane.output();
        for (const std::string_view start : {"\npid ", "\"text\":\"pid "}) {
            const std::size_t at = out.find(start);
            if (at != std::string::npos && out.find('\n', at + 1) != std::string::npos)
                return std::stol(out.substr(at + start.size()));
        }
        if (!corvane.read_some())
            return 0;
    }
}

bool ends_within(long pid, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (process_alive(pid))
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return true;
}

// However Corvane ends, OpenOCD must not go on programming, holding the probe, without it.
TEST_F(DeviceCommands, OpenOcdDiesWithCorvane) {
    bundled.script("ignore-term\npid\nsleep 20000\nexit 0\n");
    LiveProgram corvane(exe, {"--flash", "app.bin"}, home.path());
    const long openocd = standin_pid(corvane);
    ASSERT_GT(openocd, 0) << corvane.output();
    ASSERT_TRUE(process_alive(openocd));
    corvane.kill();
    corvane.wait();
    EXPECT_TRUE(ends_within(openocd, std::chrono::seconds(5))) << "OpenOCD outlived Corvane";
}

// A program OpenOCD started may hold the output pipe open; Corvane ends with OpenOCD.
TEST_F(DeviceCommands, EndsWhenOpenOcdEndsThoughItsOutputStaysOpen) {
    bundled.script("hold 20000\nline done\nexit 0\n");
    const auto started = std::chrono::steady_clock::now();
    const RunResult r = run_device({"--reset"});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, testing::EndsWith("\ndone\n"));
    EXPECT_THAT(r.err, StartsWith("[完成] 复位芯片"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

#ifndef _WIN32
// Ctrl-C, a closed terminal or a kill request stop OpenOCD (which on its own would finish its
// script first) and wait for it; the status tells which signal ended the run.
TEST_F(DeviceCommands, StopSignalsArePassedOnAndWaitedFor) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        bundled.script("ignore-term\npid\nsleep 20000\nexit 0\n");
        LiveProgram corvane(exe, {"--flash", "app.bin"}, home.path());
        const long openocd = standin_pid(corvane);
        ASSERT_GT(openocd, 0) << corvane.output();
        const auto sent = std::chrono::steady_clock::now();
        corvane.send(signal);
        EXPECT_EQ(corvane.wait(), 128 + signal) << signal;
        EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(10));
        EXPECT_FALSE(process_alive(openocd)) << "Corvane ended before OpenOCD, signal " << signal;
    }
}

// Runs the program with its stdout on a pipe whose reader is already gone, as `corvane … |
// head -1` leaves it once head has its line; the status as a shell gives it.
int run_into_closed_pipe(const fs::path& exe, const Args& args, const fs::path& cwd) {
    int fds[2];
    if (::pipe(fds) != 0)
        return -1;
    ::close(fds[0]);
    std::vector<std::string> argv{path_text(exe)};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> c_argv;
    for (std::string& a : argv)
        c_argv.push_back(a.data());
    c_argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        if (::chdir(cwd.c_str()) == 0)
            ::execv(c_argv[0], c_argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// A reader that went away before the first line must not keep OpenOCD from running, nor turn a
// finished run into a failure.
TEST_F(DeviceCommands, AnOutputClosedFromTheStartChangesNothing) {
    write_bytes(at("app.bin"), pattern_bytes(64));
    bundled.script("line done\nexit 0\n");
    std::size_t runs = 0;
    for (const Args& args : {Args{"--flash", "app.bin"}, Args{"--lock"}, Args{"--detect"}}) {
        EXPECT_EQ(run_into_closed_pipe(exe, args, home.path()), 0) << args.front();
        EXPECT_EQ(bundled.runs().size(), ++runs) << args.front();
    }
}

// The JSON result: the last line of a run's output.
nlohmann::json last_json(const std::string& out) {
    const std::size_t end = out.find_last_not_of('\n');
    const std::size_t start = out.rfind('\n', end);
    return nlohmann::json::parse(out.substr(start == std::string::npos ? 0 : start + 1), nullptr,
                                 false);
}

// After a stop signal the result says the status Corvane really exits with, 128 + the signal,
// in JSON as in the text line.
TEST_F(DeviceCommands, AStoppedRunReportsTheStatusItExitsWith) {
    for (const bool json : {false, true}) {
        bundled.script("ignore-term\npid\nsleep 20000\nexit 0\n");
        Args args{"--flash", "app.bin"};
        if (json)
            args.push_back("--json");
        LiveProgram corvane(exe, args, home.path(), !json);
        ASSERT_GT(standin_pid(corvane), 0) << corvane.output();
        corvane.send(SIGINT);
        EXPECT_EQ(corvane.wait(), 130);
        if (json) {
            const nlohmann::json result = last_json(corvane.output());
            EXPECT_EQ(result["status"], 130) << corvane.output();
            EXPECT_EQ(result["cause"], "stopped");
        } else {
            EXPECT_THAT(corvane.output(), HasSubstr("[失败] 烧录固件 (退出码 130)\n"));
        }
    }
}

// Waits until the file a stand-in wrote with "pidfile" names a process that has exited (a
// zombie its parent has not reaped yet counts); false after 10 s.
bool standin_exited(const fs::path& pid_file) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        const long pid = fs::exists(pid_file) ? std::stol(read_text(pid_file)) : 0;
        if (pid > 0 && !process_alive(pid))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A stop signal that arrives after OpenOCD has exited on its own, while Corvane is still
// passing on its last lines (here: its output is not read, so it waits to write them), stops
// nothing: the run keeps its own cause and status, and a read that completed keeps its dump.
TEST_F(DeviceCommands, AStopAfterOpenOcdEndedOnItsOwnStopsNothing) {
    // Less than a pipe holds from the stand-in, more than one holds of Corvane's JSON lines.
    const std::string flood = "burst 4000\npidfile openocd.pid\n";
    const fs::path pid_file = bundled.exe().parent_path() / "openocd.pid";
    {
        bundled.script("line Error: unable to find a matching CMSIS-DAP device\n" + flood +
                       "exit 1\n");
        LiveProgram corvane(exe, {"--detect", "--json"}, home.path());
        ASSERT_TRUE(standin_exited(pid_file));
        corvane.send(SIGINT);
        EXPECT_EQ(corvane.wait(), 1);
        const nlohmann::json result = last_json(corvane.output());
        EXPECT_EQ(result["cause"], "no_probe") << result.dump();
        EXPECT_EQ(result["status"], 1);
    }
    fs::remove(pid_file);
    write_text(at("dump.bin"), "PREVIOUS");
    {
        bundled.script("dump NEW\nline dumped 3 bytes in 0.1s\n" + flood + "exit 0\n");
        LiveProgram corvane(exe, {"--read", "dump.bin", "--json"}, home.path());
        ASSERT_TRUE(standin_exited(pid_file));
        corvane.send(SIGINT);
        EXPECT_EQ(corvane.wait(), 0);
        EXPECT_EQ(last_json(corvane.output())["ok"], true);
        EXPECT_EQ(read_text(at("dump.bin")), "NEW");
    }
}

// OpenOCD finishes its script before it honours a stop. When its lines show that it did
// ("shutdown command invoked" comes only after every step succeeded), the run ends stopped but
// says the operation completed; a read keeps its complete dump.
TEST_F(DeviceCommands, AStopWhileOpenOcdFinishesSaysTheOperationCompleted) {
    const std::string finishing = "line shutdown command invoked\npid\nwait-term 20000\nexit 0\n";
    bundled.script("ignore-term\nline verified 2048 bytes in 0.1s\n" + finishing);
    {
        LiveProgram corvane(exe, {"--flash", "app.bin", "--json"}, home.path());
        ASSERT_GT(standin_pid(corvane), 0) << corvane.output();
        corvane.send(SIGINT);
        EXPECT_EQ(corvane.wait(), 130);
        const nlohmann::json result = last_json(corvane.output());
        EXPECT_EQ(result["cause"], "stopped");
        EXPECT_EQ(result["status"], 130);
        ASSERT_TRUE(result.contains("completed")) << result;
        EXPECT_EQ(result["completed"], true);
        EXPECT_THAT(result["hint"].get<std::string>(), HasSubstr("已经完成"));
        EXPECT_THAT(result["hint"].get<std::string>(), testing::Not(HasSubstr("不完整")));
    }
    write_text(at("dump.bin"), "PREVIOUS");
    bundled.script("ignore-term\ndump WHOLE\nline dumped 5 bytes in 0.1s\n" + finishing);
    {
        LiveProgram corvane(exe, {"--read", "dump.bin", "--json"}, home.path());
        ASSERT_GT(standin_pid(corvane), 0) << corvane.output();
        corvane.send(SIGINT);
        EXPECT_EQ(corvane.wait(), 130);
        EXPECT_THAT(last_json(corvane.output())["hint"].get<std::string>(),
                    HasSubstr("读取在停止前已经完成"));
        EXPECT_EQ(read_text(at("dump.bin")), "WHOLE");
    }
    // A read stopped before its end keeps the previous file, and says nothing of the flash.
    bundled.script("ignore-term\ndump PART\npid\nsleep 20000\nexit 0\n");
    {
        LiveProgram corvane(exe, {"--read", "dump.bin", "--json"}, home.path());
        ASSERT_GT(standin_pid(corvane), 0) << corvane.output();
        corvane.send(SIGINT);
        EXPECT_EQ(corvane.wait(), 130);
        const nlohmann::json result = last_json(corvane.output());
        ASSERT_TRUE(result.contains("completed")) << result;
        EXPECT_EQ(result["completed"], false);
        const std::string hint = result["hint"].get<std::string>();
        EXPECT_THAT(hint, testing::Not(HasSubstr("Flash 内容不完整")));
        EXPECT_THAT(hint, HasSubstr("没有保存文件"));
        EXPECT_EQ(read_text(at("dump.bin")), "WHOLE");
    }
}

// `corvane --flash … | head`: the reader going away must not stop a flash half-way.
TEST_F(DeviceCommands, AClosedOutputDoesNotStopTheRun) {
    bundled.script("line first\nsleep 300\nburst 20000\ntouch finished\nexit 0\n");
    LiveProgram corvane(exe, {"--flash", "app.bin"}, home.path());
    ASSERT_TRUE(corvane.read_until("\nfirst\n")) << corvane.output();
    corvane.close_output();
    EXPECT_EQ(corvane.wait(), 0);
    EXPECT_TRUE(fs::exists(bundled.exe().parent_path() / "finished"));
}
#endif

// The real OpenOCD, where installed: it runs, streams its own errors and fails with its own
// status because no probe is attached.
class RealOpenOcd : public CliTest {
protected:
    const fs::path openocd = "/usr/bin/openocd";
    const fs::path scripts = "/usr/share/openocd/scripts";
    void SetUp() override {
#ifdef _WIN32
        GTEST_SKIP() << "the installed OpenOCD is the build host's, not a Windows program";
#endif
        if (!fs::exists(openocd) || !fs::is_directory(scripts))
            GTEST_SKIP() << "OpenOCD is not installed";
    }
    Args with_toolchain(Args args) const {
        args.insert(args.end(), {"--openocd", openocd.string(), "--scripts", scripts.string()});
        return args;
    }
};

TEST_F(RealOpenOcd, PrintsItsVersion) {
    const RunResult r = run(with_toolchain({"--version"}));
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, StartsWith("Open On-Chip Debugger 0.12"));
}

// Both OpenOCDs a user may have: Debian's 0.12.0 and the newer bundled one, where it was built
// for this machine.
struct RealToolchain {
    std::string what;
    fs::path openocd, scripts;
};

std::vector<RealToolchain> real_toolchains() {
    std::vector<RealToolchain> all{{"0.12.0", "/usr/bin/openocd", "/usr/share/openocd/scripts"}};
    if (const fs::path prefix = CORVANE_UPSTREAM_OPENOCD; !prefix.empty())
        all.push_back({"bundled", prefix / "bin/openocd", prefix / "share/openocd/scripts"});
    std::erase_if(all, [](const RealToolchain& t) { return !fs::exists(t.openocd); });
    return all;
}

// J-Link offers JTAG first, which the chip does not have. Without a probe OpenOCD still gets as
// far as the adapter; the stored extra command shows the transport it has chosen by then.
TEST_F(RealOpenOcd, JLinkReachesTheAdapterOnSwd) {
    write_text(at("flash_gui_settings.json"), R"({"extra": "transport select"})");
    for (const RealToolchain& t : real_toolchains()) {
        const RunResult r = run({"--detect", "--interface", "interface/jlink.cfg", "--openocd",
                                 t.openocd.string(), "--scripts", t.scripts.string()});
        EXPECT_NE(r.status, 0) << t.what;
        EXPECT_THAT(r.out, HasSubstr("\nswd\n")) << t.what;
        EXPECT_THAT(r.out, HasSubstr("No J-Link device found")) << t.what;
        EXPECT_THAT(r.out, testing::Not(HasSubstr("jtag"))) << t.what;
    }
}

// The network probe: an OpenOCD without its interface file, or a run without the probe's
// address, is explained in Chinese instead of OpenOCD's bare words.
TEST_F(RealOpenOcd, CmsisDapTcpProblemsAreExplained) {
    for (const RealToolchain& t : real_toolchains()) {
        const bool has_tcp = fs::exists(t.scripts / "interface/cmsis-dap-tcp.cfg");
        const RunResult r = run({"--detect", "--interface", "interface/cmsis-dap-tcp.cfg",
                                 "--openocd", t.openocd.string(), "--scripts", t.scripts.string()});
        EXPECT_NE(r.status, 0) << t.what;
        EXPECT_THAT(r.err,
                    HasSubstr(has_tcp ? "cmsis-dap tcp host" : "没有 interface/cmsis-dap-tcp.cfg"))
            << t.what;
    }
}

TEST_F(RealOpenOcd, FailsWithoutAProbe) {
    write_bytes(at("app.bin"), pattern_bytes(64));
    for (const Args& op : {Args{"--detect"}, Args{"--erase"}, Args{"--flash", "app.bin"}}) {
        const RunResult r = run(with_toolchain(op));
        EXPECT_NE(r.status, 0) << op[0];
        EXPECT_THAT(r.out, HasSubstr("\nOpen On-Chip Debugger 0.12")) << op[0];
        EXPECT_THAT(r.out, HasSubstr("Error: ")) << op[0];
    }
}

} // namespace
} // namespace corvane::test
