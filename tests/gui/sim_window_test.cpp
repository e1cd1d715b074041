// "烧录固件" in the window, with the real OpenOCD programming the simulated chip.
#include "gui_fixture.hpp"
#include "simulator.hpp"

#include "common/text.hpp"

#include <QLabel>

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

class WindowWithSimulatedChip : public GuiTest {};

TEST_F(WindowWithSimulatedChip, FlashesTheFirmware) {
    if (!fs::exists(REAL_OPENOCD))
        GTEST_SKIP() << "OpenOCD is not installed";
    std::vector<std::uint8_t> firmware = pattern_bytes(1024, 23);
    write_bytes(home / "固件 v1.bin", firmware);
    {
        Simulator sim(home.path(), Probe::JtagBitbang);
        sim.write_interface_cfg(home / "sim.cfg");
        config::Settings s = config::DEFAULTS();
        s["openocd"] = path_text(REAL_OPENOCD);
        s["scripts"] = path_text(REAL_SCRIPTS);
        s["probe"] = "Custom";
        s["interface"] = path_text(home / "sim.cfg");
        s["firmware"] = path_text(home / "固件 v1.bin");
        write_settings(s);
        start();
        ASSERT_TRUE(wait_until([&] { return log().size() == 3; }));

        click("btn_flash");
        ASSERT_TRUE(wait_idle(std::chrono::seconds(60)));
        EXPECT_EQ(last_log(), "[完成] 烧录固件") << log().join("\n").toStdString();
        EXPECT_EQ(widget<QLabel>("lbl_status")->text(), "状态: 烧录固件 完成");
    } // the simulator keeps its flash in a file when it stops
    const std::vector<std::uint8_t> flash = read_bytes(home / "sim-flash.bin");
    ASSERT_EQ(flash.size(), 0x10000u);
    EXPECT_EQ(std::vector<std::uint8_t>(flash.begin(), flash.begin() + 1024), firmware);
    EXPECT_EQ(flash[1024], 0xFF);
}

} // namespace
} // namespace corvane::test
