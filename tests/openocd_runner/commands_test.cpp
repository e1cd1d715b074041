#include "common/error.hpp"
#include "openocd_runner/commands.hpp"
#include "openocd_runner/ocd_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>

namespace corvane::openocd_runner {
namespace {

using Args = std::vector<std::string>;

// The checks that the scripts run on the chip, as OpenOCD receives them.
// (A function: the library's constants are made when their own file's turn comes.)
std::string check_gd32() {
    return CHECK_IDCODE + "set id [read_memory 0x40015800 32 1]; if {($id & 0xFFF) != "
                          "0x410} {error [format {not a GD32E23x (device id 0x%08X)} $id]}";
}
const std::string REFUSE_IF_PROTECTED =
    "if {[read_memory 0x4002201C 32 1] & 2} {error {read protection is on}}";

// The chip's flash from its flash size register, and the part of it an erase or read covers.
std::string measure_flash(const std::string& clamp) {
    return "set corvane_kib [expr {[read_memory 0x1FFFF7E0 32 1] & 0xFFFF}]; if {$corvane_kib == "
           "0 || $corvane_kib == 0xFFFF} {error {not a GD32E23x (no flash size register)}}; set "
           "corvane_size [expr {$corvane_kib * 1024}]; " +
           clamp + "echo [format {flash size = %d KiB} $corvane_kib]";
}

// Each command is its own "-c", so OpenOCD prints every command's result.
TEST(Scripts, FixedScripts) {
    EXPECT_EQ(script_detect(),
              (Script{"init", check_gd32(), "flash probe 0",
                      "if {[read_memory 0x4002201C 32 1] & 2} {echo {read protection: on}} else "
                      "{echo {read protection: off}}",
                      "shutdown"}));
    EXPECT_EQ(script_reset(), (Script{"init", "reset run", "shutdown"}));
    EXPECT_EQ(script_unlock(),
              (Script{"init", check_gd32(), "reset halt",
                      "if {!([read_memory 0x4002201C 32 1] & 2) && !(([read_memory 0x1FFFF800 32 "
                      "1] & 0xFFFF) != 0x5AA5)} {echo {read protection already off: unchanged}} "
                      "else {set r [stm32f1x unlock 0]; if {![string match {stm32x unlocked*} "
                      "$r]} {error $r}; set r}",
                      "shutdown"}));
    EXPECT_EQ(script_lock(),
              (Script{"init", check_gd32(), "reset halt",
                      "if {([read_memory 0x4002201C 32 1] & 2) && (([read_memory 0x1FFFF800 32 "
                      "1] & 0xFFFF) != 0x5AA5)} {echo {read protection already on: unchanged}} "
                      "else {set r [stm32f1x lock 0]; if {![string match {stm32x locked*} $r]} "
                      "{error $r}; set r}",
                      "shutdown"}));
}

// A given size is kept when the chip has that much flash, and cut to the chip's when it has
// less: a 16 KiB part is neither erased nor read past its end.
TEST(Scripts, EraseAndReadCoverTheGivenSizeFromTheBase) {
    const std::string erase_given = "if {$corvane_size == $corvane_kib * 1024} {stm32f1x "
                                    "mass_erase 0} else {flash erase_address 0x08000000 "
                                    "$corvane_size}";
    EXPECT_EQ(script_erase("0x10000"),
              (Script{"init", check_gd32(), "reset halt", REFUSE_IF_PROTECTED,
                      measure_flash("if {65536 < $corvane_size} {set corvane_size 65536}; "),
                      erase_given, "reset halt", "shutdown"}));
    EXPECT_EQ(script_erase("32k").at(4),
              measure_flash("if {32768 < $corvane_size} {set corvane_size 32768}; "));
    EXPECT_EQ(script_read("C:/dump dir/f.bin", "16k"),
              (Script{"init", check_gd32(), "reset halt", REFUSE_IF_PROTECTED,
                      measure_flash("if {16384 < $corvane_size} {set corvane_size 16384}; "),
                      "dump_image \"C:/dump dir/f.bin\" 0x08000000 $corvane_size", "shutdown"}));
}

// Without a size they take the chip's own.
TEST(Scripts, EraseAndReadWithoutASizeUseTheChipsOwn) {
    EXPECT_EQ(script_erase(""),
              (Script{"init", check_gd32(), "reset halt", REFUSE_IF_PROTECTED, measure_flash(""),
                      "stm32f1x mass_erase 0", "reset halt", "shutdown"}));
    EXPECT_EQ(script_read("f.bin", ""),
              (Script{"init", check_gd32(), "reset halt", REFUSE_IF_PROTECTED, measure_flash(""),
                      "dump_image \"f.bin\" 0x08000000 $corvane_size", "shutdown"}));
}

// Whatever else a script does, another chip is refused before the first command that touches
// its flash or option bytes: a chip OpenOCD's driver accepts would otherwise be programmed,
// erased or read first and only then called wrong. Reset changes nothing stored.
TEST(Scripts, EveryFlashOperationChecksTheChipBeforeItsFirstFlashCommand) {
    const std::vector<std::pair<const char*, Script>> scripts = {
        {"flash", script_flash("app.bin", "0x08000000")},
        {"flash hex, no erase", script_flash("app.hex", "", false, false, false)},
        {"erase", script_erase("")},
        {"erase sized", script_erase("0x10000")},
        {"read", script_read("d.bin", "")},
        {"read sized", script_read("d.bin", "64k")},
        {"detect", script_detect()},
        {"unlock", script_unlock()},
        {"lock", script_lock()}};
    for (const auto& [what, script] : scripts) {
        const auto check = std::find(script.begin(), script.end(), check_gd32());
        const auto touches = std::find_if(script.begin(), script.end(), [](const std::string& c) {
            return c.find("flash ") != std::string::npos ||
                   c.find("dump_image") != std::string::npos ||
                   c.find("stm32f1x") != std::string::npos;
        });
        ASSERT_NE(check, script.end()) << what;
        ASSERT_NE(touches, script.end()) << what;
        EXPECT_LT(check - script.begin(), touches - script.begin()) << what;
        EXPECT_EQ(script.front(), "init") << what;
    }
}

TEST(Scripts, SizeErrorsCarryTheTextAsTyped) {
    for (const char* text : {"0", "-1", "abc", " ", " 1.5k"}) {
        for (auto build : {+[](const char* t) { return script_erase(t); },
                           +[](const char* t) { return script_read("x.bin", t); }}) {
            try {
                build(text);
                ADD_FAILURE() << "accepted " << text;
            } catch (const ArgumentError& e) {
                EXPECT_EQ(e.what(), std::string("Flash 大小无效: ") + text);
            }
        }
    }
}

struct FlashCase {
    std::string firmware;
    std::string base;
    bool erase, verify, reset;
    Script expected_steps; // after init, the chip check, reset halt and the protection check
    std::optional<std::int64_t> image_end = std::nullopt;
};

// An image that ends past the chip's flash is refused before the first write: OpenOCD would
// write what fits and only then fail.
const std::string FITS_BELOW_0x08005000 =
    "if {0x08005000 > 0x08000000 + $corvane_size} {error {firmware does not fit the chip's flash, "
    "last byte at 0x08004FFF}}";

class FlashScript : public testing::TestWithParam<FlashCase> {};

TEST_P(FlashScript, Builds) {
    const FlashCase& c = GetParam();
    Script expected{"init", check_gd32(), "reset halt", REFUSE_IF_PROTECTED};
    expected.insert(expected.end(), c.expected_steps.begin(), c.expected_steps.end());
    EXPECT_EQ(script_flash(c.firmware, c.base, c.erase, c.verify, c.reset, c.image_end), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FlashScript,
    testing::Values(FlashCase{"app.bin",
                              "0x08000000",
                              true,
                              true,
                              true,
                              {"flash write_image erase \"app.bin\" 0x08000000",
                               "verify_image \"app.bin\" 0x08000000", "reset run", "shutdown"}},
                    FlashCase{
                        "APP.BIN",
                        "8k",
                        false,
                        false,
                        false,
                        {"flash write_image \"APP.BIN\" 0x00002000", "reset halt", "shutdown"}},
                    FlashCase{"app.hex",
                              "0x08002000",
                              true,
                              false,
                              true,
                              {"flash write_image erase \"app.hex\"", "reset run", "shutdown"}},
                    FlashCase{"fw.elf",
                              "",
                              true,
                              true,
                              false,
                              {"flash write_image erase \"fw.elf\"", "verify_image \"fw.elf\"",
                               "reset halt", "shutdown"}},
                    FlashCase{"noext",
                              "junk",
                              false,
                              true,
                              true,
                              {"flash write_image \"noext\"", "verify_image \"noext\"", "reset run",
                               "shutdown"}},
                    FlashCase{"D:/固件 $x/[a].bin",
                              "0x08002000",
                              true,
                              false,
                              true,
                              {"flash write_image erase \"D:/固件 \\$x/\\[a\\].bin\" 0x08002000",
                               "reset run", "shutdown"}},
                    FlashCase{"app.bin",
                              "0x08001000",
                              true,
                              true,
                              true,
                              {measure_flash(""), FITS_BELOW_0x08005000,
                               "flash write_image erase \"app.bin\" 0x08001000",
                               "verify_image \"app.bin\" 0x08001000", "reset run", "shutdown"},
                              0x08005000},
                    FlashCase{"fw.elf",
                              "",
                              false,
                              false,
                              false,
                              {measure_flash(""), FITS_BELOW_0x08005000,
                               "flash write_image \"fw.elf\"", "reset halt", "shutdown"},
                              0x08005000},
                    // Nothing ends past a flash that starts after it.
                    FlashCase{"fw.hex",
                              "",
                              true,
                              false,
                              true,
                              {"flash write_image erase \"fw.hex\"", "reset run", "shutdown"},
                              0x08000000}));

TEST(Scripts, BinNeedsABase) {
    for (const char* base : {"", "xyz"}) {
        try {
            script_flash("app.bin", base);
            ADD_FAILURE();
        } catch (const ArgumentError& e) {
            EXPECT_EQ(e.what(), std::string("BIN 基地址无效: ") + base);
        }
    }
}

TEST(TclQuote, NothingInANameCanStartASubstitution) {
    EXPECT_EQ(tcl_quote("a b"), "\"a b\"");
    EXPECT_EQ(tcl_quote("a\"b"), "\"a\\\"b\"");
    EXPECT_EQ(tcl_quote("$HOME[exec rm]"), "\"\\$HOME\\[exec rm\\]\"");
    EXPECT_EQ(tcl_quote(""), "\"\"");
}

// A backslash is a separator only on Windows; elsewhere it is part of the name and must reach
// OpenOCD as it is, or a dump lands in another file.
TEST(TclQuote, BackslashesArePathSeparatorsOnlyOnWindows) {
#ifdef _WIN32
    EXPECT_EQ(tcl_quote("C:\\a\\b"), "\"C:/a/b\"");
    EXPECT_EQ(script_read("C:\\dump dir\\f.bin", "16k").at(5),
              "dump_image \"C:/dump dir/f.bin\" 0x08000000 $corvane_size");
#else
    EXPECT_EQ(tcl_quote("back\\slash.bin"), "\"back\\\\slash.bin\"");
    EXPECT_EQ(script_read("a\\b.bin", "16k").at(5),
              "dump_image \"a\\\\b.bin\" 0x08000000 $corvane_size");
#endif
}

TEST(TclWord, KeepsAnyTextOneWord) {
    EXPECT_EQ(tcl_word("0700000102"), "\"0700000102\"");
    EXPECT_EQ(tcl_word("X; exec touch F"), "\"X; exec touch F\"");
    EXPECT_EQ(tcl_word("[exec touch F]"), "\"\\[exec touch F\\]\"");
    EXPECT_EQ(tcl_word("$env(HOME)"), "\"\\$env(HOME)\"");
    EXPECT_EQ(tcl_word("a\"; exec x; \""), "\"a\\\"; exec x; \\\"\"");
    EXPECT_EQ(tcl_word("a\\"), "\"a\\\\\"");
    EXPECT_EQ(tcl_word("{}"), "\"{}\"");
}

TEST(EnsureCfgPath, CompletesOnlyBareCfgNames) {
    EXPECT_EQ(ensure_cfg_path("gd32e23x.cfg", "target"), "target/gd32e23x.cfg");
    EXPECT_EQ(ensure_cfg_path("  stlink.CFG ", "interface"), "interface/stlink.CFG");
    EXPECT_EQ(ensure_cfg_path("board/x.cfg", "target"), "board/x.cfg");
    EXPECT_EQ(ensure_cfg_path("C:\\x.cfg", "target"), "C:\\x.cfg");
    EXPECT_EQ(ensure_cfg_path("gd32e23x", "target"), "gd32e23x");
    EXPECT_EQ(ensure_cfg_path("   ", "target"), "");
}

TEST(BuildCmd, FullList) {
    EXPECT_EQ(
        build_cmd({.openocd = " /bin/openocd ",
                   .scripts = " /s ",
                   .interface = "cmsis-dap.cfg",
                   .target = "gd32e23x.cfg",
                   .speed_khz = 4000,
                   .serial = " SN1 ",
                   .extra = " gdb_port disabled "},
                  {"init", "reset run", "shutdown"}),
        (Args{"/bin/openocd", "-s", "/s", "-f", "interface/cmsis-dap.cfg", "-f",
              "target/gd32e23x.cfg", "-c", "adapter speed 4000", "-c", "adapter serial \"SN1\"",
              "-c", "gdb_port disabled", "-c", "init", "-c", "reset run", "-c", "shutdown"}));
}

// The reset line is configured before the target file, whose own reset_config keeps it; the
// reset is let go at once, by "reset halt", so the script runs on a core halted at its reset
// vector, and what it does afterwards is the same.
TEST(BuildCmd, UnderResetTheLineIsHeldWhileConnecting) {
    const Script script{"init", CHECK_GD32E23X, "reset halt", "dump_image x 0x08000000 1024",
                        "shutdown"};
    for (const char* interface : {"interface/cmsis-dap.cfg", "interface/jlink.cfg"}) {
        const ProbeConfig probe{.openocd = "oc", .interface = interface, .target = "t.cfg"};
        ProbeConfig held = probe;
        held.connect_under_reset = true;
        Args expected = build_cmd(probe, under_reset(script));
        const auto target = std::find(expected.begin(), expected.end(), "target/t.cfg") - 1;
        expected.insert(target, {"-c", std::string(CONNECT_UNDER_RESET)});
        EXPECT_EQ(build_cmd(held, script), expected) << interface;
    }
    EXPECT_EQ(under_reset(script), (Script{"init", "reset halt", CHECK_GD32E23X, "reset halt",
                                           "dump_image x 0x08000000 1024", "shutdown"}));
    EXPECT_EQ(under_reset({"init", "reset run", "shutdown"}),
              (Script{"init", "reset halt", "reset run", "shutdown"}));
    EXPECT_EQ(build_cmd({.openocd = "oc"}, script).size(), 5u + 2 * script.size());
}

// A session is initialised once and stays open: a script runs in it without its init and its
// shutdown, and a probe connecting under reset still lets the reset go by "reset halt" before
// anything else runs.
TEST(SessionScript, RunsTheScriptBetweenInitAndShutdown) {
    const Script script{"init",       CHECK_GD32E23X,
                        "reset halt", "flash write_image erase \"a.hex\"",
                        "reset run",  "shutdown"};
    const struct {
        bool under_reset;
        Script expected;
    } cases[] = {
        {false, {CHECK_GD32E23X, "reset halt", "flash write_image erase \"a.hex\"", "reset run"}},
        {true,
         {"reset halt", CHECK_GD32E23X, "reset halt", "flash write_image erase \"a.hex\"",
          "reset run"}},
    };
    for (const auto& c : cases) {
        const ProbeConfig probe{.openocd = "oc", .connect_under_reset = c.under_reset};
        EXPECT_EQ(session_script(probe, script), c.expected) << c.under_reset;
    }
    // The session's own setup keeps every server but the Tcl one shut, and that one on the
    // loopback interface, before init.
    const Script setup = session_setup();
    const auto init = std::find(setup.begin(), setup.end(), "init");
    ASSERT_NE(init, setup.end());
    for (const char* command :
         {"gdb_port disabled", "telnet_port disabled", "bindto 127.0.0.1", "tcl_port 0"})
        EXPECT_LT(std::find(setup.begin(), setup.end(), command), init) << command;
}

TEST(BuildCmd, OptionalPartsAreLeftOut) {
    EXPECT_EQ(build_cmd({.openocd = "oc", .scripts = " "}, {}), (Args{"oc", "-f", "", "-f", ""}));
}

// J-Link would otherwise run JTAG, which the chip does not have; the transport can only be
// chosen between the interface and the target file.
TEST(BuildCmd, JLinkSelectsSwdBeforeTheTarget) {
    for (const char* jlink : {"interface/jlink.cfg", "jlink.cfg", "C:\\ocd\\JLink.cfg"}) {
        const Args cmd = build_cmd({.openocd = "oc", .interface = jlink, .target = "gd32e23x.cfg"});
        EXPECT_EQ(Args(cmd.begin() + 3, cmd.end()),
                  (Args{"-c", "transport select swd", "-f", "target/gd32e23x.cfg"}))
            << jlink;
    }
    for (const char* other : {"interface/cmsis-dap.cfg", "interface/stlink.cfg", "my-jlink.cfg"})
        EXPECT_EQ(build_cmd({.openocd = "oc", .interface = other, .target = "t.cfg"}).size(), 5u)
            << other;
}

TEST(BuildCmd, SerialForEveryProbeThatTakesOne) {
    const auto serial_of = [](const char* interface) {
        const Args cmd =
            build_cmd({.openocd = "oc", .interface = interface, .target = "t.cfg", .serial = "SN"});
        return std::find(cmd.begin(), cmd.end(), "adapter serial \"SN\"") != cmd.end();
    };
    EXPECT_TRUE(serial_of("interface/cmsis-dap.cfg"));
    EXPECT_TRUE(serial_of("interface/cmsis-dap-tcp.cfg"));
    EXPECT_TRUE(serial_of("interface/CMSIS-DAP.cfg"));
    EXPECT_TRUE(serial_of("interface/stlink.cfg"));
    EXPECT_TRUE(serial_of("interface/stlink-v2-1.cfg"));
    EXPECT_TRUE(serial_of("interface/jlink.cfg"));
    EXPECT_FALSE(serial_of("interface/ftdi/olimex-arm-usb-ocd.cfg"));
    EXPECT_FALSE(serial_of("sim.cfg"));
}

TEST(BuildCmd, SerialIsOneTclWordWhateverItHolds) {
    for (const char* sn : {"X; exec touch F", "[exec touch F]", "a\" ; exec touch F; #"}) {
        const Args cmd = build_cmd(
            {.openocd = "oc", .interface = "cmsis-dap.cfg", .target = "t.cfg", .serial = sn});
        EXPECT_EQ(cmd.at(cmd.size() - 1), "adapter serial " + tcl_word(sn)) << sn;
    }
}

struct SpeedCase {
    const char* typed;
    std::optional<std::int64_t> khz;
};

class Speed : public testing::TestWithParam<SpeedCase> {};

TEST_P(Speed, IsANumberOfKilohertz) {
    EXPECT_EQ(parse_speed_khz(GetParam().typed), GetParam().khz);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Speed,
    testing::Values(SpeedCase{"4000", 4000}, SpeedCase{" 1_000 ", 1000}, SpeedCase{"0x3E8", 1000},
                    SpeedCase{"4000k", 4000}, SpeedCase{"4000 kHz", 4000}, SpeedCase{"4M", 4000},
                    SpeedCase{"4mhz", 4000}, SpeedCase{"1", 1}, SpeedCase{"100000", 100000},
                    SpeedCase{"100M", 100000}, SpeedCase{"100001", std::nullopt},
                    SpeedCase{"4000000", std::nullopt}, SpeedCase{"0", std::nullopt},
                    SpeedCase{"-4000", std::nullopt}, SpeedCase{"4kk", std::nullopt},
                    SpeedCase{"4mk", std::nullopt}, SpeedCase{"4k k", std::nullopt},
                    SpeedCase{"4m khz", std::nullopt}, SpeedCase{"1.5M", std::nullopt},
                    SpeedCase{"k", std::nullopt}, SpeedCase{"", std::nullopt},
                    SpeedCase{"4000; echo x", std::nullopt},
                    SpeedCase{"9223372036854775807", std::nullopt}));

// A setting becomes a number once; the command line's number is held to the same range.
TEST(BuildCmd, SpeedGoesAsANumberOrIsRefused) {
    const auto speed_command = [](std::optional<std::int64_t> khz) {
        return build_cmd(
                   {.openocd = "oc", .interface = "i.cfg", .target = "t.cfg", .speed_khz = khz})
            .at(6);
    };
    EXPECT_EQ(speed_command(speed_setting("4M")), "adapter speed 4000");
    EXPECT_EQ(speed_setting("  "), std::nullopt);
    const struct {
        std::function<void()> refused;
        std::string typed;
    } cases[] = {
        {[] { speed_setting("4000; echo hi"); }, "4000; echo hi"},
        {[] { speed_setting("[exec touch F]"); }, "[exec touch F]"},
        {[] { speed_setting(" fast "); }, "fast"},
        {[] { speed_setting("0"); }, "0"},
        {[&] { speed_command(0); }, "0"},
        {[&] { speed_command(-5); }, "-5"},
        {[&] { speed_command(MAX_SPEED_KHZ + 1); }, std::to_string(MAX_SPEED_KHZ + 1)},
    };
    for (const auto& c : cases) {
        try {
            c.refused();
            ADD_FAILURE() << "accepted " << c.typed;
        } catch (const ArgumentError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("适配器速度无效: " + c.typed + " (", 0), 0u)
                << e.what();
        }
    }
}

TEST(BuildCmd, RefusesConfigFilesOpenOcdWouldRunAsCommands) {
    for (const auto& [interface, target] :
         {std::pair{"interface/cmsis-dap.cfg}; exec touch F; #", "t.cfg"},
          {"i.cfg", "x{y.cfg"},
          {"i.cfg", "C:\\cfg\\"}}) {
        try {
            build_cmd({.openocd = "oc", .interface = interface, .target = target});
            ADD_FAILURE() << "accepted " << interface << " " << target;
        } catch (const ArgumentError& e) {
            EXPECT_NE(std::string(e.what()).find("配置文件路径"), std::string::npos);
        }
    }
    EXPECT_NO_THROW(build_cmd(
        {.openocd = "oc", .interface = "C:\\my cfg\\i.cfg", .target = "board/[x] $y.cfg"}));
}

TEST(Chips, LookUpTargetAndFlashSize) {
    EXPECT_EQ(chip_flash_size("GD32E230F4"), "0x4000");
    EXPECT_EQ(chip_flash_size("GD32E230F6"), "0x8000");
    EXPECT_EQ(chip_flash_size("GD32E230C8"), "0x10000");
    EXPECT_EQ(chip_flash_size("unknown"), "0x10000");
    EXPECT_EQ(chip_target("GD32E230F4"), "target/gd32e23x.cfg");
    EXPECT_EQ(chip_target("unknown"), "target/gd32e23x.cfg");
}

// Expected lines written from the Microsoft C runtime's parsing rules: 2n backslashes before a
// quote give n and a delimiter, 2n+1 give n and a literal quote; elsewhere they are literal.
struct DisplayCase {
    Args args;
    std::string expected;
};

class DisplayForm : public testing::TestWithParam<DisplayCase> {};

TEST_P(DisplayForm, QuotesLikeTheMicrosoftRuntime) {
    EXPECT_EQ(windows_command_line(GetParam().args), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DisplayForm,
    testing::Values(DisplayCase{{"a", "b"}, "a b"}, DisplayCase{{"oc", ""}, "oc \"\""},
                    DisplayCase{{"a b"}, "\"a b\""}, DisplayCase{{"a\tb"}, "\"a\tb\""},
                    DisplayCase{{"a\"b"}, "a\\\"b"}, DisplayCase{{"a\\\"b"}, "a\\\\\\\"b"},
                    DisplayCase{{"C:\\dir\\"}, "C:\\dir\\"},
                    DisplayCase{{"C:\\my dir\\"}, "\"C:\\my dir\\\\\""},
                    DisplayCase{{"a\\\\b c"}, "\"a\\\\b c\""},
                    DisplayCase{{"-c", "dump_image \"x y.bin\" 0x0"},
                                "-c \"dump_image \\\"x y.bin\\\" 0x0\""}));

TEST(DisplayForm, IsTheLineForThePlatformsShell) {
    const Args args{"oc", "-c", "init; exit"};
#ifdef _WIN32
    EXPECT_EQ(display_cmd(args), windows_command_line(args));
#else
    EXPECT_EQ(display_cmd(args), posix_shell_line(args));
#endif
}

TEST(PosixShellLine, QuotesOnlyWhatNeedsIt) {
    EXPECT_EQ(posix_shell_line({"/usr/bin/openocd", "-f", "interface/cmsis-dap.cfg", "", "a b"}),
              "/usr/bin/openocd -f interface/cmsis-dap.cfg '' 'a b'");
    EXPECT_EQ(posix_shell_line({"it's"}), "'it'\\''s'");
}

#ifndef _WIN32
// Pasted into a shell, the line must run exactly the list: no expansion, no second command.
TEST(PosixShellLine, AShellRunsExactlyTheList) {
    const Args words{"`touch F`", "$(touch F)", "$HOME", "a'b", "a\"b",  "a\\b",
                     "*",         "x;y",        "~",     "",    " lead", "tab\tnl\n",
                     "固件.bin",  "!x",         "{a,b}", "#c"};
    Args printf_args{"printf", "[%s]"};
    printf_args.insert(printf_args.end(), words.begin(), words.end());
    const std::string script = posix_shell_line(printf_args);
    std::string command = "/bin/sh -c " + posix_shell_line({script});
    std::FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buf[256];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;)
        out.append(buf, n);
    EXPECT_EQ(pclose(pipe), 0);
    std::string expected;
    for (const std::string& w : words)
        expected += "[" + w + "]";
    EXPECT_EQ(out, expected);
}
#endif

} // namespace
} // namespace corvane::openocd_runner
