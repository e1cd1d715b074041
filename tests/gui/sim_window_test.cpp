// "烧录固件" in the window, with the real OpenOCD programming the simulated chip.
#include "gui_fixture.hpp"
#include "simulator.hpp"

#include "app_gui/production_controller.hpp"
#include "common/text.hpp"

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

class WindowWithSimulatedChip : public GuiTest {
protected:
    // Debian's OpenOCD reaching the simulated chip through the interface file in the home folder.
    config::Settings simulator_settings() const {
        config::Settings s = config::DEFAULTS();
        s["openocd"] = path_text(REAL_OPENOCD);
        s["scripts"] = path_text(REAL_SCRIPTS);
        s["probe"] = "Custom";
        s["interface"] = path_text(home / "sim.cfg");
        return s;
    }
    // A station on the simulated chip: the image and the log in the home folder.
    config::Settings station_settings() const {
        config::Settings s = simulator_settings();
        s["production_image"] = path_text(home / "app.bin");
        s["production_log"] = path_text(home / "boards.csv");
        return s;
    }
};

TEST_F(WindowWithSimulatedChip, FlashesTheFirmware) {
    if (!fs::exists(REAL_OPENOCD))
        GTEST_SKIP() << "OpenOCD is not installed";
    std::vector<std::uint8_t> firmware = pattern_bytes(1024, 23);
    write_bytes(home / "固件 v1.bin", firmware);
    {
        Simulator sim(home.path(), Probe::JtagBitbang);
        sim.write_interface_cfg(home / "sim.cfg");
        config::Settings s = simulator_settings();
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

// The 量产 panel's 开始 runs the station: a board plugged in while it waits is programmed with
// its number, noted in the ledger the panel names and shown as PASS, the boards' OpenOCD lines
// reach the run log and the quiet probing between them does not; a log another program holds
// is said there and the board shown all the same; 停止 ends the run.
TEST_F(WindowWithSimulatedChip, TheProductionPanelProgramsTheBoardsPluggedIn) {
    if (!fs::exists(REAL_OPENOCD))
        GTEST_SKIP() << "OpenOCD is not installed";
    const std::vector<std::uint8_t> firmware = pattern_bytes(2048, 5);
    write_bytes(home / "app.bin", firmware);
    Simulator sim(home.path(), Probe::JtagBitbang, {"--no-target"});
    sim.write_interface_cfg(home / "sim.cfg");
    config::Settings s = station_settings();
    s["serial_start"] = "500";
    s["serial_at"] = "0x0800FC00";
    s["production_ledger"] = path_text(home / "台账.db");
    write_settings(s);
    start();
    click("seg_production");
    click("btn_prod_start");
    // Said when 开始 is clicked, then again by the station once its log and ledger are open.
    const QString ledger_line = "  台账: " + QString::fromStdString(path_text(home / "台账.db"));
    ASSERT_TRUE(wait_until([&] { return log().count(ledger_line) == 2; }))
        << log().join("\n").toStdString();
    fs::rename(home / "boards.csv", home / "boards.held");
    fs::create_directory(home / "boards.csv");

    const auto* table = widget<QTableWidget>("tbl_boards");
    const auto cell = [&](int column) {
        const QTableWidgetItem* item = table->item(0, column);
        return item ? item->text() : QString();
    };
    sim.attach({home / "board.bin", "00000000000000000000ABCD"});
    ASSERT_TRUE(wait_until([&] { return table->rowCount() == 1; }, std::chrono::seconds(30)))
        << log().join("\n").toStdString();
    EXPECT_EQ(cell(2), "00000000000000000000ABCD");
    EXPECT_EQ(cell(3), "500");
    EXPECT_EQ(cell(4), "PASS") << log().join("\n").toStdString();
    const QString run_log = log().join("\n");
    EXPECT_TRUE(run_log.contains("[PASS #1] UID 00000000000000000000ABCD SN 500"));
    EXPECT_TRUE(run_log.contains("wrote ")) << "the board's flash run is not in the log";
    EXPECT_FALSE(run_log.contains("unique id = ")) << "the quiet probing reached the log";
    EXPECT_TRUE(run_log.contains("生产记录 (CSV) 写入失败")) << run_log.toStdString();

    click("btn_prod_stop");
    ASSERT_TRUE(wait_until([&] { return widget<QPushButton>("btn_prod_start")->isEnabled(); }));
    EXPECT_TRUE(log().last().startsWith("== 量产结束: 通过 1, 失败 0, 合计 1"))
        << last_log().toStdString();
    sim.detach();
    const std::vector<std::uint8_t> flash = read_bytes(home / "board.bin");
    ASSERT_EQ(flash.size(), 0x10000u);
    EXPECT_EQ(std::vector<std::uint8_t>(flash.begin(), flash.begin() + 2048), firmware);
    EXPECT_EQ(std::vector<std::uint8_t>(flash.begin() + 0xFC00, flash.begin() + 0xFC04),
              (std::vector<std::uint8_t>{0xF4, 0x01, 0x00, 0x00}));
}

// Closing the window while the station waits for a board asks first, as for an operation, and
// then stops the run before the window goes. A run that ends while the question is open leaves
// a question only about leaving.
TEST_F(WindowWithSimulatedChip, ClosingDuringAProductionRunAsksFirst) {
    if (!fs::exists(REAL_OPENOCD))
        GTEST_SKIP() << "OpenOCD is not installed";
    write_bytes(home / "app.bin", pattern_bytes(1024, 5));
    Simulator sim(home.path(), Probe::JtagBitbang, {"--no-target"});
    sim.write_interface_cfg(home / "sim.cfg");
    write_settings(station_settings());
    const struct {
        const char* what;
        bool stop_during_question, answer;
        std::vector<QString> question_updates;
    } cases[] = {{"left running", false, true, {}},
                 {"stopped while asked", true, false, {"量产 已结束, 是否退出？"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        app_gui::App& w = start();
        QSignalSpy closed(&w, &app_gui::App::closed);
        click("seg_production");
        click("btn_prod_start");
        const auto* station = w.findChild<app_gui::ProductionController*>("production");
        ASSERT_NE(station, nullptr);
        ASSERT_TRUE(station->running());
        host->requests.clear();
        host->question_updates.clear();
        host->yes_no_answers = {c.answer};
        if (c.stop_during_question)
            host->during_question = [&] {
                click("btn_prod_stop");
                EXPECT_TRUE(wait_until([&] { return !station->running(); }));
            };
        w.close();
        host->during_question = nullptr;
        ASSERT_EQ(host->requests.size(), 1u);
        EXPECT_EQ(host->requests[0].message, "量产 仍在进行, 是否停止并退出？");
        EXPECT_EQ(host->question_updates, c.question_updates);
        EXPECT_EQ(closed.count(), c.answer ? 1 : 0);
        EXPECT_FALSE(station->running());
    }
}

} // namespace
} // namespace corvane::test
