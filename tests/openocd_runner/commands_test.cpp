#include "common/error.hpp"
#include "openocd_runner/commands.hpp"

#include <gtest/gtest.h>

namespace corvane::openocd_runner {
namespace {

using Args = std::vector<std::string>;

TEST(Scripts, FixedScripts) {
    EXPECT_EQ(script_detect(), "init; reset halt; flash list; exit");
    EXPECT_EQ(script_reset(), "init; reset run; exit");
}

TEST(Scripts, EraseAndReadCoverTheFlashFromItsBase) {
    EXPECT_EQ(script_erase("0x10000"),
              "init; reset halt; flash erase_address 0x08000000 0x10000; reset halt; exit");
    EXPECT_EQ(script_erase("32k"),
              "init; reset halt; flash erase_address 0x08000000 0x8000; reset halt; exit");
    EXPECT_EQ(script_read("C:\\dump dir\\f.bin", "16k"),
              "init; reset halt; dump_image \"C:/dump dir/f.bin\" 0x08000000 0x4000; exit");
}

TEST(Scripts, SizeErrorsCarryTheTextAsTyped) {
    for (const char* text : {"0", "-1", "abc", "", " 1.5k"}) {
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
    std::string expected;
};

class FlashScript : public testing::TestWithParam<FlashCase> {};

TEST_P(FlashScript, Builds) {
    const FlashCase& c = GetParam();
    EXPECT_EQ(script_flash(c.firmware, c.base, c.erase, c.verify, c.reset), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FlashScript,
    testing::Values(
        FlashCase{"app.bin", "0x08000000", true, true, true,
                  "init; reset halt; flash write_image erase \"app.bin\" 0x08000000; "
                  "verify_image \"app.bin\" 0x08000000; reset run; exit"},
        FlashCase{"APP.BIN", "8k", false, false, false,
                  "init; reset halt; flash write_image \"APP.BIN\" 0x00002000; reset halt; exit"},
        FlashCase{"app.hex", "0x08002000", true, false, true,
                  "init; reset halt; flash write_image erase \"app.hex\"; reset run; exit"},
        FlashCase{"fw.elf", "", true, true, false,
                  "init; reset halt; flash write_image erase \"fw.elf\"; verify_image "
                  "\"fw.elf\"; reset halt; exit"},
        FlashCase{"noext", "junk", false, true, true,
                  "init; reset halt; flash write_image \"noext\"; verify_image \"noext\"; "
                  "reset run; exit"},
        FlashCase{"D:\\固件 $x\\[a].bin", "0x08002000", true, false, true,
                  "init; reset halt; flash write_image erase \"D:/固件 \\$x/\\[a\\].bin\" "
                  "0x08002000; reset run; exit"}));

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
    EXPECT_EQ(tcl_quote("C:\\a\\b"), "\"C:/a/b\"");
    EXPECT_EQ(tcl_quote(""), "\"\"");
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
    EXPECT_EQ(build_cmd(" /bin/openocd ", " /s ", "cmsis-dap.cfg", "gd32e23x.cfg", " 4000 ",
                        " SN1 ", " gdb_port disabled ", "init; exit"),
              (Args{"/bin/openocd", "-s", "/s", "-f", "interface/cmsis-dap.cfg", "-f",
                    "target/gd32e23x.cfg", "-c", "adapter speed 4000", "-c", "cmsis_dap_serial SN1",
                    "-c", "gdb_port disabled", "-c", "init; exit"}));
}

TEST(BuildCmd, OptionalPartsAreLeftOut) {
    EXPECT_EQ(build_cmd("oc", " ", "", "", "", "", "", ""), (Args{"oc", "-f", "", "-f", ""}));
}

TEST(BuildCmd, SerialOnlyForCmsisDap) {
    const auto serial_of = [](const char* interface) {
        const Args cmd = build_cmd("oc", "", interface, "t.cfg", "", "SN", "", "");
        return std::find(cmd.begin(), cmd.end(), "cmsis_dap_serial SN") != cmd.end();
    };
    EXPECT_TRUE(serial_of("interface/cmsis-dap.cfg"));
    EXPECT_TRUE(serial_of("interface/cmsis-dap-tcp.cfg"));
    EXPECT_TRUE(serial_of("interface/CMSIS-DAP.cfg"));
    EXPECT_FALSE(serial_of("interface/stlink.cfg"));
    EXPECT_FALSE(serial_of("interface/jlink.cfg"));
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
    EXPECT_EQ(display_cmd(GetParam().args), GetParam().expected);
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

} // namespace
} // namespace corvane::openocd_runner
