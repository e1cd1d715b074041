// The production mode of the window: its settings, the checks before a run starts, and the view
// the production loop drives.
#include "gui_fixture.hpp"

#include "app_gui/production_panel.hpp"
#include "app_gui/run_log.hpp"
#include "common/text.hpp"
#include "production/ledger.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableWidget>
#include <QUrl>

#include <cstring>

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using app_gui::BoardRow;
using app_gui::ProductionPanel;

class ProductionPanelTest : public GuiTest {
protected:
    ProductionPanel* panel() const { return widget<ProductionPanel>("production_panel"); }
    QString text(const char* label) const { return widget<QLabel>(label)->text(); }
    QString state() const { return widget<QLabel>("lbl_prod_state")->property("state").toString(); }
    QString cell(int row, int column) const {
        const QTableWidgetItem* item = widget<QTableWidget>("tbl_boards")->item(row, column);
        return item ? item->text() : QString("(none)");
    }
    bool shown(const char* name) const { return widget(name)->isVisibleTo(app.get()); }

    // The image to program: a file that is there.
    QString image() const {
        write_bytes(home / "fw.bin", pattern_bytes(1024));
        return QString::fromStdString(path_text(home / "fw.bin"));
    }
};

TEST_F(ProductionPanelTest, FieldsShowAndSaveTheirSettings) {
    const QString log = QString::fromStdString(path_text(home / "station.csv"));
    const QString ledger = QString::fromStdString(path_text(home / "台账" / "line.db"));
    write_settings({{"production_image", "D:/fw/量产.hex"},
                    {"serial_start", "500:5"},
                    {"serial_format", "u16le"},
                    {"allow_repeat", true}});
    start();
    click("seg_production");
    const struct {
        const char* name;
        QString stored, entered;
    } cases[] = {{"production_image", "D:/fw/量产.hex", image()},
                 {"production_base", "0x08000000", "0x08002000"},
                 {"serial_start", "500:5", "1000:2"},
                 {"serial_at", "0x0800FC00", "0x0800F800"},
                 {"serial_format", "u16le", "ascii:8"},
                 {"production_log", "", log},
                 {"production_ledger", "", ledger}};
    for (const auto& c : cases) {
        EXPECT_EQ(field_text(c.name), c.stored) << c.name;
        set_field(c.name, c.entered);
    }
    EXPECT_EQ(field_text("lock_after"), "0");
    EXPECT_EQ(field_text("allow_repeat"), "1");
    widget<QCheckBox>("lock_after")->click();
    widget<QCheckBox>("allow_repeat")->click();
    pick("serial_format", "u32be");

    app->close();
    const config::Settings saved = config::load_settings(host->settings_location());
    for (const auto& c : cases) {
        // The format was picked from the list after it was typed.
        const QString expected = std::string(c.name) == "serial_format" ? "u32be" : c.entered;
        EXPECT_EQ(saved[c.name], expected.toStdString()) << c.name;
    }
    EXPECT_EQ(saved["lock_after"], true);
    EXPECT_EQ(saved["allow_repeat"], false);
}

// A file dropped on the panel is the image; on the log's entry, the log. The single firmware
// stays as it was.
TEST_F(ProductionPanelTest, DroppedFilesFillThePanelsFields) {
    write_settings({{"firmware", "single.bin"}});
    start();
    click("seg_production");
    const QString fw = image(), log = QString::fromStdString(path_text(home / "shift.csv"));
    EXPECT_TRUE(drop_file(panel(), fw));
    EXPECT_EQ(field_text("production_image"), fw);
    EXPECT_TRUE(drop_file(widget("production_log"), log));
    EXPECT_EQ(field_text("production_log"), log);
    EXPECT_EQ(field_text("production_image"), fw);
    EXPECT_EQ(field_text("firmware"), "single.bin");
}

TEST_F(ProductionPanelTest, TheChoosersFillTheImageTheLogAndTheLedger) {
    const QString fw = image();
    const QString log = QString::fromStdString(path_text(home / "line-3.csv"));
    const QString ledger = QString::fromStdString(path_text(home / "line.db"));
    host->file_answers = {fw, log, ledger};
    start();
    click("seg_production");
    click("browse_production_image");
    click("browse_production_log");
    click("browse_production_ledger");
    EXPECT_EQ(field_text("production_image"), fw);
    EXPECT_EQ(field_text("production_log"), log);
    EXPECT_EQ(field_text("production_ledger"), ledger);
    ASSERT_EQ(host->requests.size(), 3u);
    EXPECT_EQ(host->requests[2].kind, "save");
    EXPECT_TRUE(host->requests[2].initial_name.endsWith("production.db"));
    EXPECT_EQ(host->requests[0].kind, "open");
    // A new log is offered under the name a run would give it by itself.
    EXPECT_EQ(host->requests[1].kind, "save");
    EXPECT_TRUE(host->requests[1].initial_name.endsWith(".csv"));
    EXPECT_TRUE(host->requests[1].initial_name.contains("production-"));
}

// Start is asked for only with settings a run can use; otherwise the user is told what is wrong.
TEST_F(ProductionPanelTest, StartIsRefusedForSettingsThatCannotWork) {
    install_bundled_openocd();
    const QString fw = image();
    const QString gone = QString::fromStdString(path_text(home / "gone.bin"));
    const QString no_folder = QString::fromStdString(path_text(home / "no" / "log.csv"));
    const struct {
        config::Settings settings;
        QString title, message; // message: how the text starts; none: the start is asked for
    } cases[] = {
        {{{"production_image", ""}}, "缺少固件", "请先选择量产固件文件。"},
        {{{"production_image", gone.toStdString()}}, "缺少固件", "量产固件文件不存在: " + gone},
        {{{"production_base", "0x08zz"}}, "参数错误", "基地址无效: 0x08zz"},
        {{{"serial_start", "abc"}}, "参数错误", "序列号起始值无效: abc"},
        {{{"serial_start", "1000:0"}}, "参数错误", "序列号起始值无效: 1000:0"},
        {{{"serial_start", "1"}, {"serial_format", "u24"}}, "参数错误", "序列号格式无效: u24"},
        {{{"serial_start", "70000"}, {"serial_format", "u16le"}},
         "参数错误",
         "序列号 70000 超出格式 u16le 的范围"},
        {{{"serial_start", "1"}, {"serial_at", "here"}}, "参数错误", "序列号记录地址无效: here"},
        {{{"production_log", no_folder.toStdString()}}, "参数错误", "日志文件所在的文件夹不存在"},
        {{{"production_ledger", path_text(home / "no" / "line.db")}},
         "参数错误",
         "生产台账所在的文件夹不存在"},
        // Without serial numbers their address and format are not used.
        {{{"serial_start", ""}, {"serial_at", "here"}, {"serial_format", "u24"}}, {}, {}},
        {{{"serial_start", " 1000:2 "}, {"serial_format", "ASCII:10"}}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings.dump());
        // The log beside the test's files, not in the folder the tests run in.
        config::Settings s{{"production_image", fw.toStdString()},
                           {"production_log", path_text(home / "production.csv")}};
        for (const auto& [k, value] : c.settings.items())
            s[k] = value;
        write_settings(s);
        host->requests.clear();
        start();
        click("seg_production");
        QSignalSpy asked(panel(), &ProductionPanel::start_requested);
        click("btn_prod_start");
        if (c.title.isEmpty()) {
            EXPECT_TRUE(host->errors().empty());
            EXPECT_EQ(asked.count(), 1);
            // The window says what it runs, and the station runs until it is stopped.
            EXPECT_TRUE(log().contains("== 量产 =="));
            EXPECT_TRUE(widget("btn_prod_stop")->isEnabled());
            click("btn_prod_stop");
            EXPECT_TRUE(wait_until([&] { return widget("btn_prod_start")->isEnabled(); }));
            EXPECT_TRUE(last_log().startsWith("== 量产结束")) << last_log().toStdString();
            continue;
        }
        EXPECT_EQ(asked.count(), 0);
        const auto errors = host->errors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].title, c.title);
        EXPECT_TRUE(errors[0].message.startsWith(c.message)) << errors[0].message.toStdString();
        EXPECT_FALSE(log().contains("== 量产 =="));
    }
}

TEST_F(ProductionPanelTest, BoardResultsUpdateStateCountersAndTable) {
    start();
    click("seg_production");
    ProductionPanel* p = panel();
    p->set_running(true);
    p->show_waiting();
    EXPECT_EQ(text("lbl_prod_state"), "等待芯片");
    EXPECT_EQ(state(), "waiting");

    const struct {
        BoardRow row;
        QString state_text, state, detail, passed, failed, total, serial;
    } steps[] = {
        {{1, "10:00:01", "AAAA0001", "1000", true, "", "", 6.26},
         "PASS",
         "pass",
         "第 1 块  6.3 s",
         "通过 1",
         "失败 0",
         "合计 1",
         "序列号: 1000"},
        {{2, "10:00:09", "AAAA0002", "", false, "verify_failed", "校验失败", 3.0},
         "FAIL",
         "fail",
         "第 2 块  校验失败",
         "通过 1",
         "失败 1",
         "合计 2",
         ""},
        {{3, "10:00:20", "AAAA0003", "1001", true, "", "", 5.0},
         "PASS",
         "pass",
         "第 3 块  5.0 s",
         "通过 2",
         "失败 1",
         "合计 3",
         "序列号: 1001"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.row.index);
        p->show_board_started(s.row.index, s.row.unique_id);
        EXPECT_EQ(text("lbl_prod_state"), "烧录中");
        EXPECT_EQ(state(), "busy");
        p->show_board_result(s.row);
        EXPECT_EQ(text("lbl_prod_state"), s.state_text);
        EXPECT_EQ(state(), s.state);
        EXPECT_EQ(text("lbl_prod_detail"), s.detail);
        EXPECT_EQ(text("lbl_prod_passed"), s.passed);
        EXPECT_EQ(text("lbl_prod_failed"), s.failed);
        EXPECT_EQ(text("lbl_prod_total"), s.total);
        EXPECT_EQ(text("lbl_prod_last_uid"), "UID: " + s.row.unique_id);
        EXPECT_EQ(text("lbl_prod_last_serial"), s.serial);
        // The newest board at the top.
        EXPECT_EQ(cell(0, 0), QString::number(s.row.index));
        EXPECT_EQ(cell(0, 2), s.row.unique_id);
        EXPECT_EQ(cell(0, 4), s.state_text);
    }
    EXPECT_EQ(widget<QTableWidget>("tbl_boards")->rowCount(), 3);
    EXPECT_EQ(cell(1, 5), "校验失败");
    EXPECT_EQ(widget<QTableWidget>("tbl_boards")->item(1, 5)->toolTip(), "verify_failed");
    EXPECT_EQ(cell(2, 1), "10:00:01");
    EXPECT_EQ(cell(2, 3), "1000");
    EXPECT_EQ(cell(2, 6), "6.3");

    // The verdict stays in sight while the next board is awaited.
    p->show_waiting();
    EXPECT_EQ(state(), "waiting");
    EXPECT_EQ(text("lbl_prod_detail"), "上一块: PASS #3");

    p->show_finished("通过 2, 失败 1");
    EXPECT_EQ(text("lbl_prod_state"), "已停止");
    EXPECT_EQ(state(), "stopped");
    EXPECT_EQ(text("lbl_prod_detail"), "通过 2, 失败 1");

    // A new run starts afresh.
    p->set_running(false);
    p->set_running(true);
    EXPECT_EQ(widget<QTableWidget>("tbl_boards")->rowCount(), 0);
    EXPECT_EQ(text("lbl_prod_total"), "合计 0");
    EXPECT_EQ(text("lbl_prod_last_uid"), "");
}

// A long shift keeps the newest boards in the table; the counters count every board.
TEST_F(ProductionPanelTest, TheTableKeepsTheNewestBoards) {
    start();
    ProductionPanel* p = panel();
    p->set_running(true);
    const int boards = ProductionPanel::MAX_ROWS + 5;
    for (int i = 1; i <= boards; ++i)
        p->show_board_result({i, "t", QString("U%1").arg(i), {}, i % 10 != 0, "x", "y", 1});
    EXPECT_EQ(widget<QTableWidget>("tbl_boards")->rowCount(), ProductionPanel::MAX_ROWS);
    EXPECT_EQ(cell(0, 0), QString::number(boards));
    EXPECT_EQ(cell(ProductionPanel::MAX_ROWS - 1, 0), "6");
    EXPECT_EQ(text("lbl_prod_total"), QString("合计 %1").arg(boards));
    EXPECT_EQ(text("lbl_prod_failed"), QString("失败 %1").arg(boards / 10));
}

TEST_F(ProductionPanelTest, TheModeSwitchSwapsTheCards) {
    start();
    const struct {
        const char* segment;
        bool production;
    } cases[] = {{"seg_production", true}, {"seg_single", false}, {"seg_production", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.segment);
        click(c.segment);
        EXPECT_EQ(shown("production_panel"), c.production);
        EXPECT_EQ(shown("firmware"), !c.production);
        EXPECT_EQ(shown("btn_flash"), !c.production);
        // Hidden operations take no shortcut either.
        EXPECT_EQ(widget<QPushButton>("btn_flash")->isEnabled(), !c.production);
        EXPECT_TRUE(shown("openocd"));
        EXPECT_TRUE(shown("txt_log"));
    }
}

// While a run goes on its settings, the probe and the mode stay as they are; only 停止 is live.
TEST_F(ProductionPanelTest, ARunLocksTheSettingsAndTheMode) {
    start();
    click("seg_production");
    QSignalSpy stopped(panel(), &ProductionPanel::stop_requested);
    for (const bool running : {true, false}) {
        SCOPED_TRACE(running);
        panel()->set_running(running);
        for (const char* name : {"production_image", "serial_start", "serial_format", "lock_after",
                                 "browse_production_log", "seg_single", "seg_production", "openocd",
                                 "btn_relocate", "btn_prod_start"})
            EXPECT_EQ(widget(name)->isEnabled(), !running) << name;
        EXPECT_EQ(widget("btn_prod_stop")->isEnabled(), running);
    }
    panel()->set_running(true);
    click("btn_prod_stop");
    EXPECT_EQ(stopped.count(), 1);
    EXPECT_EQ(last_log(), "== 量产停止 ==");
    panel()->set_running(false);
    click("seg_single");
    EXPECT_TRUE(widget<QPushButton>("btn_flash")->isEnabled());
}

// A single operation that runs keeps its mode: its stop button stays in view.
TEST_F(ProductionPanelTest, TheModeStaysWhileAnOperationRuns) {
    install_bundled_openocd();
    script_openocd("line started\nsleep 20000\nexit 0\n");
    start();
    click("btn_detect");
    ASSERT_TRUE(wait_until([&] { return !idle(); }));
    EXPECT_FALSE(widget("seg_production")->isEnabled());
    click("btn_stop");
    ASSERT_TRUE(wait_idle());
    EXPECT_TRUE(widget("seg_production")->isEnabled());
}

// On a tall window the panel shows whole; at 1024×640 the state shows without scrolling; down
// to the smallest window every control of the panel can be reached, and the top bar's switches
// stay whole.
TEST_F(ProductionPanelTest, ThePanelFitsASmallScreen) {
    app_gui::App& w = start();
    w.show();
    click("seg_production");
    auto* scroll = widget<QScrollArea>("body_scroll");
    const auto in_view = [&](QWidget* c) {
        return scroll->viewport()->rect().contains(
            QRect(c->mapTo(scroll->viewport(), QPoint(0, 0)), c->size()));
    };
    for (const QSize size :
         {QSize(960, 950), QSize(1024, 640), QSize(app_gui::MIN_WIDTH, app_gui::MIN_HEIGHT)}) {
        SCOPED_TRACE(size.width());
        w.resize(size);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
        ASSERT_EQ(w.size(), size);
        if (size.height() == 950) {
            EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0);
            EXPECT_TRUE(in_view(widget("allow_repeat")));
        }
        if (size.width() == 1024) {
            for (const char* name :
                 {"lbl_prod_state", "lbl_prod_total", "btn_prod_start", "btn_prod_stop"})
                EXPECT_TRUE(in_view(widget(name))) << name;
        }
        for (const char* fixed : {"seg_single", "seg_production", "seg_Dark", "seg_System",
                                  "btn_about", "btn_clear", "lbl_status"}) {
            QWidget* c = widget(fixed);
            EXPECT_TRUE(w.rect().contains(QRect(c->mapTo(&w, QPoint(0, 0)), c->size()))) << fixed;
#ifndef _WIN32 // widths only where fonts are real (see TheTcpProbeShowsWhereItsAddressGoes)
            if (qobject_cast<QPushButton*>(c)) {
                EXPECT_GE(c->width(), c->sizeHint().width()) << fixed;
            }
#endif
        }
        for (QWidget* c : panel()->findChildren<QWidget*>()) {
            if (!qobject_cast<QAbstractButton*>(c) && !qobject_cast<QLineEdit*>(c) &&
                !qobject_cast<QComboBox*>(c))
                continue;
            if (!c->isVisibleTo(&w) || c->parentWidget()->inherits("QComboBox"))
                continue;
            const QRect in_content(c->mapTo(scroll->widget(), QPoint(0, 0)), c->size());
            scroll->ensureVisible(in_content.center().x(), in_content.center().y(),
                                  c->width() / 2 + 1, c->height() / 2 + 1);
            EXPECT_TRUE(in_view(c)) << c->objectName().toStdString();
#ifndef _WIN32 // widths only where fonts are real
            EXPECT_GE(c->width(), c->minimumSizeHint().width()) << c->objectName().toStdString();
#endif
        }
    }
}

// Before a run the panel says which number the next board gets and what the shared ledger holds,
// whichever station wrote it; the texts follow the settings, and the ledger after each board.
TEST_F(ProductionPanelTest, TheNextNumberAndTheLedgerAreShown) {
    const fs::path log = home / "boards.csv";
    const auto other_station_takes = [&](const char* cause) {
        production::Ledger ledger(home / "production.db");
        production::LedgerBoard b;
        b.record.unique_id = {1, 2, static_cast<std::uint32_t>(std::strlen(cause))};
        b.local_time = "2026-12-15T08:00:00+08:00";
        b.station = "other";
        b.log = path_text(log);
        ledger.begin(b, production::SerialStart{1000, 1}, {});
        b.record.passed = *cause == '\0';
        b.record.cause_id = cause;
        ledger.settle(b);
    };
    test::write_text(home / "production-serial.json", R"({"next": 1005, "pending": null})");
    write_settings({{"production_log", path_text(log)}, {"serial_start", "1000"}});
    start();
    click("seg_production");
    // No ledger yet: the numbering the station kept before it is what the first board gets.
    EXPECT_EQ(text("lbl_prod_next"), "下一个序列号: 1005");
    EXPECT_EQ(text("lbl_prod_ledger"), "台账累计: 通过 0, 失败 0, 合计 0");
    EXPECT_FALSE(fs::exists(home / "production.db"));

    fs::remove(home / "production-serial.json");
    for (const char* cause : {"", "verify_mismatch", "stopped"})
        other_station_takes(cause);
    const struct {
        const char* serial_start;
        const char* next;
    } cases[] = {{"1000", "下一个序列号: 1003"},
                 {"2000:10", "下一个序列号: 2000"},
                 {"", "下一个序列号: 不写序列号"}};
    for (const auto& c : cases) {
        set_field("serial_start", c.serial_start);
        EXPECT_EQ(text("lbl_prod_next"), c.next) << c.serial_start;
        EXPECT_EQ(text("lbl_prod_ledger"), "台账累计: 通过 1, 失败 1, 合计 3, 停止 1");
    }

    set_field("serial_start", "1000");
    panel()->set_running(true);
    other_station_takes("");
    panel()->show_board_result({1, "t", "U1", "1004", true, "", "", 1});
    EXPECT_EQ(text("lbl_prod_next"), "下一个序列号: 1004");
    EXPECT_EQ(text("lbl_prod_ledger"), "台账累计: 通过 2, 失败 1, 合计 4, 停止 1");

    // Another station's board while this run ends: the ended run reads the ledger again.
    other_station_takes("verify_mismatch");
    panel()->set_running(false);
    EXPECT_EQ(text("lbl_prod_next"), "下一个序列号: 1005");
    EXPECT_EQ(text("lbl_prod_ledger"), "台账累计: 通过 2, 失败 2, 合计 5, 停止 1");

    set_field("production_ledger", QString::fromStdString(path_text(home / "台账" / "none.db")));
    EXPECT_EQ(text("lbl_prod_next"), "下一个序列号: 1000");
    EXPECT_EQ(text("lbl_prod_ledger"), "台账累计: 通过 0, 失败 0, 合计 0");
}

} // namespace
} // namespace corvane::test
