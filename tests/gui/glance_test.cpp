// What the window shows at a glance: the run log under its splitter, the chip card, the status
// bar after a sequence of operations, the production panel's states, and Chinese first in every
// message.
#include "gui_fixture.hpp"
#include "image_files.hpp"

#include "app_gui/chip_card.hpp"
#include "app_gui/explain.hpp"
#include "app_gui/production_panel.hpp"
#include "app_gui/run_log.hpp"
#include "app_gui/theme.hpp"
#include "common/text.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QTextBlock>
#include <QTextLayout>

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app_gui::App;
using app_gui::ChipCard;
using app_gui::RunLog;

QString q(const fs::path& p) {
    return QString::fromStdString(path_text(p));
}

class GlanceTest : public GuiTest {
protected:
    GlanceTest() { install_bundled_openocd(); }

    // The window with its start-up version query done.
    App& ready() {
        start();
        EXPECT_TRUE(wait_until([&] { return log().size() == 3; }));
        return *app;
    }
    // The window at its first size on a screen with this free area, shown and laid out.
    void open_on(const QSize& available) {
        app->resize(app_gui::initial_size(available));
        app->show();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
    }
    void run(const char* button, const std::string& script) {
        script_openocd(script);
        click(button);
        ASSERT_TRUE(wait_idle());
    }
    QString status() const { return widget<QLabel>("lbl_status")->text(); }
    bool status_failed() const { return widget<QLabel>("lbl_status")->property("failed").toBool(); }
    QString text(const char* name) const { return widget<QLabel>(name)->text(); }
    RunLog* run_log() const { return widget<RunLog>("txt_log"); }
    int log_lines_in_view() const {
        return run_log()->viewport()->height() / run_log()->fontMetrics().lineSpacing();
    }
};

// ---------------------------------------------------------------------------------------------
// The run log and its splitter

// On the common laptop screens every setting of the single mode is in view without scrolling
// (the flash options, the fingerprint, the base) and the log opens with 12 lines on a 1366×768
// screen, 8 on a 1280×720 one (1920×1080 at 150 %).
TEST_F(GlanceTest, TheLogHasTwelveLinesAndEverySettingIsInViewOnALaptopScreen) {
    ready();
    const struct {
        QSize available;
        int lines;
    } screens[] = {{{1366, 728}, 12}, {{1280, 680}, app_gui::LOG_LINES}};
    for (const auto& [available, lines] : screens) {
        SCOPED_TRACE(available.width());
        open_on(available);
        EXPECT_GE(log_lines_in_view(), lines);
        auto* scroll = widget<QScrollArea>("body_scroll");
        EXPECT_EQ(scroll->verticalScrollBar()->value(), 0);
        for (QWidget* c : scroll->widget()->findChildren<QWidget*>()) {
            const bool control = qobject_cast<QAbstractButton*>(c) || qobject_cast<QLineEdit*>(c) ||
                                 qobject_cast<QComboBox*>(c);
            if (!control || !c->isVisibleTo(app.get()) || c->parentWidget()->inherits("QComboBox"))
                continue;
            const QRect in_view(c->mapTo(scroll->viewport(), QPoint(0, 0)), c->size());
            EXPECT_TRUE(scroll->viewport()->rect().contains(in_view))
                << c->objectName().toStdString();
        }
        for (const char* name : {"only_changed", "erase", "base", "lbl_fw_info", "btn_detect",
                                 "btn_blank_check", "lbl_chip_state", "lbl_status"}) {
            QWidget* c = widget(name);
            EXPECT_TRUE(c->isVisibleTo(app.get())) << name;
            EXPECT_TRUE(app->rect().contains(QRect(c->mapTo(app.get(), QPoint(0, 0)), c->size())))
                << name;
        }
    }
}

// The log's height the user drags the splitter to is kept, across a restart too.
TEST_F(GlanceTest, TheSplitterPositionIsKept) {
    ready();
    open_on({1366, 728});
    auto* splitter = widget<QSplitter>("log_splitter");
    const int total = splitter->sizes().value(0) + splitter->sizes().value(1);
    splitter->setSizes({total - 150, 150});
    Q_EMIT splitter->splitterMoved(total - 150, 1); // as a drag reports it
    app->resize(app->width(), app->height() + 60);  // the settings get what the window gains
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QCoreApplication::processEvents();
    EXPECT_EQ(splitter->sizes().value(1), 150);
    app->close();
    EXPECT_EQ(config::load_settings(host->settings_location())["log_height"], "150");

    start();
    open_on({1366, 728});
    EXPECT_EQ(widget<QSplitter>("log_splitter")->sizes().value(1), 150);
}

// A command line of thousands of characters takes one line of the log, cut in the middle; its
// tool tip, a copy and the saved log have it whole.
TEST_F(GlanceTest, TheCommandLineIsOneLineShownWholeOnHoverAndInCopies) {
    ready();
    open_on({1366, 728});
    const QString command =
        "命令: openocd " + QString("-c \"flash write_image erase x\" ").repeated(80);
    run_log()->append_lines({command}, QTime(9, 0, 0), RunLog::Kind::command);
    run_log()->append_lines({"[完成] 烧录固件"}, QTime(9, 0, 1));
    QCoreApplication::processEvents();

    const QTextBlock block = run_log()->document()->lastBlock().previous();
    EXPECT_EQ(block.layout()->lineCount(), 1);
    EXPECT_LT(block.text().size(), command.size());
    EXPECT_TRUE(block.text().contains(QChar(0x2026))) << block.text().toStdString();
    EXPECT_EQ(run_log()->lines().mid(run_log()->lines().size() - 2),
              QStringList({"09:00:00  " + command, "09:00:01  [完成] 烧录固件"}));

    const QRect at = run_log()->cursorRect(QTextCursor(block));
    EXPECT_EQ(run_log()->whole_line_at(at.center()), command);
    const QRect result_at = run_log()->cursorRect(QTextCursor(block.next()));
    EXPECT_EQ(run_log()->whole_line_at(result_at.center()), ""); // shown whole already

    run_log()->selectAll();
    run_log()->copy();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), run_log()->lines().join('\n'));

    // A wider log shows more of it, still on one line.
    const qsizetype shown = block.text().size();
    app->resize(app->width() + 200, app->height());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QCoreApplication::processEvents();
    EXPECT_GT(block.text().size(), shown);
    EXPECT_EQ(block.layout()->lineCount(), 1);
}

// Only Corvane's lines (headings, results, causes, hints, notes), or everything; saving and
// copying all keep everything.
TEST_F(GlanceTest, TheLogShowsOnlyCorvanesLinesWhenAsked) {
    ready();
    click("btn_clear");
    run("btn_reset",
        "line Info : CMSIS-DAP: SWD supported\nline Error: Target not halted\nexit 1\n");
    const QStringList everything = log();
    ASSERT_TRUE(everything.contains("Error: Target not halted"));
    widget<QCheckBox>("log_own_only")->click();
    QStringList shown;
    for (const QString& line : run_log()->shown_lines())
        shown << line.mid(10); // without the stamp
    EXPECT_EQ(shown, QStringList({"== 复位芯片 ==", "[失败] 复位芯片 (退出码 1)",
                                  "原因: 原因不明 (unknown)", everything.last()}));
    EXPECT_EQ(log(), everything);

    // Lines that come while the filter is on follow it.
    run("btn_reset", "line Info : again\nexit 0\n");
    EXPECT_FALSE(run_log()->shown_lines().join('\n').contains("Info : again"));
    EXPECT_TRUE(log().contains("Info : again"));
    widget<QCheckBox>("log_own_only")->click();
    EXPECT_EQ(run_log()->shown_lines().size(), log().size());
}

// ---------------------------------------------------------------------------------------------
// The chip card and the status bar

// The chip's state comes from the last operation that learned it: found, protected (in colour,
// and said in the status bar), a power cycle needed after a protection change until the next
// detect.
TEST_F(GlanceTest, TheChipCardFollowsWhatTheOperationsLearn) {
    ready();
    auto* card = widget<ChipCard>("chip_card");
    EXPECT_EQ(card->state(), ChipCard::State::unknown);
    EXPECT_EQ(text("lbl_chip_state"), "未知");
    EXPECT_EQ(text("lbl_chip_protection"), "—");

    const std::string detect =
        "line Info : device id = 0x19090410\nline Info : flash size = 32 KiB\n";
    run("btn_detect", detect + "line read protection: off\nexit 0\n");
    EXPECT_EQ(card->state(), ChipCard::State::found);
    EXPECT_EQ(text("lbl_chip_model"), "GD32E230F6");
    EXPECT_EQ(text("lbl_chip_device_id"), "0x19090410");
    EXPECT_EQ(text("lbl_chip_flash"), "32 KiB");
    EXPECT_EQ(text("lbl_chip_protection"), "关");
    EXPECT_FALSE(widget("lbl_chip_protection")->property("failed").toBool());
    EXPECT_TRUE(text("lbl_chip_learned").endsWith("检测设备"))
        << text("lbl_chip_learned").toStdString();
    EXPECT_EQ(status(), "状态: 检测设备 完成 — 读保护: 关");

    run("btn_detect", detect + "line read protection: on\nexit 0\n");
    EXPECT_EQ(card->state(), ChipCard::State::protected_on);
    EXPECT_EQ(text("lbl_chip_state"), "读保护");
    EXPECT_EQ(text("lbl_chip_protection"), "开");
    EXPECT_TRUE(widget("lbl_chip_protection")->property("failed").toBool());
    EXPECT_EQ(status(), "状态: 检测设备 完成 — 读保护: 开");

    // A failure that learned nothing leaves the card as it was.
    run("btn_reset", "line Error: Target not halted\nexit 1\n");
    EXPECT_EQ(card->state(), ChipCard::State::protected_on);

    host->yes_no_answers = {true};
    run("btn_unlock", "line stm32x unlocked.\nexit 0\n");
    EXPECT_EQ(card->state(), ChipCard::State::power_cycle);
    EXPECT_EQ(text("lbl_chip_state"), "需断电重启");
    EXPECT_TRUE(widget("lbl_chip_banner")->isVisibleTo(app.get()));
    EXPECT_EQ(text("lbl_chip_protection"), "关");
    EXPECT_EQ(text("lbl_chip_flash"), "32 KiB"); // what the unlock did not ask stays
    EXPECT_EQ(status(), "状态: 解除读保护 完成 — 请给芯片断电, 再重新上电");
    run("btn_reset", "exit 0\n"); // the banner stays until the next detect
    EXPECT_TRUE(widget("lbl_chip_banner")->isVisibleTo(app.get()));

    run("btn_detect", detect + "line read protection: off\nexit 0\n");
    EXPECT_FALSE(widget("lbl_chip_banner")->isVisibleTo(app.get()));
    EXPECT_EQ(card->state(), ChipCard::State::found);

    // A flash refused by a protected chip learns that it is protected.
    write_bytes(home / "fw.bin", pattern_bytes(256));
    set_field("firmware", q(home / "fw.bin"));
    run("btn_flash", "line Info : device id = 0x19090410\nline Error: stm32x device protected\n"
                     "exit 1\n");
    ASSERT_TRUE(log().contains("原因: 芯片已读保护 (read_protected)"))
        << log().join('\n').toStdString();
    EXPECT_EQ(card->state(), ChipCard::State::protected_on);
    EXPECT_EQ(text("lbl_chip_protection"), "开");
}

// The status bar tells of the latest operation only: a refusal or a production run replaces an
// earlier failure, and a failure in the tools replaces an earlier success.
TEST_F(GlanceTest, TheStatusBarShowsTheLatestOperationOnly) {
    ready();
    run("btn_reset", "line Error: Target not halted\nexit 1\n");
    EXPECT_EQ(status(), "状态: 复位芯片 失败: 原因不明");

    set_field("firmware", "");
    click("btn_flash");
    EXPECT_EQ(status(), "状态: 烧录固件 未执行: 缺少固件");
    EXPECT_TRUE(status_failed());

    set_field("scripts", "/no/such/scripts");
    click("btn_detect");
    EXPECT_EQ(status(), "状态: 检测设备 未执行: 缺少工具");
    set_field("scripts", q(bundled_scripts()));

    run("btn_reset", "exit 0\n");
    EXPECT_EQ(status(), "状态: 复位芯片 完成");
    EXPECT_FALSE(status_failed());

    QDialog* pad = open("btn_pad");
    set_field("pad_in", "", pad);
    click("btn_do_pad", pad);
    EXPECT_EQ(status(), "状态: 补齐 (Pad) 未执行: 缺少文件");

    // A production run: the status is the run's own from its start, never the failure before.
    run("btn_reset", "line Error: Target not halted\nexit 1\n");
    write_bytes(home / "fw.bin", pattern_bytes(1024));
    click("seg_production");
    set_field("production_image", q(home / "fw.bin"));
    set_field("production_log", q(home / "boards.csv"));
    script_openocd("sleep 200\nexit 1\n");
    click("btn_prod_start");
    EXPECT_EQ(status(), "状态: 量产: 进行中");
    EXPECT_FALSE(status_failed());
    click("btn_prod_stop");
    ASSERT_TRUE(wait_until([&] { return widget("btn_prod_start")->isEnabled(); }));
    EXPECT_TRUE(status().startsWith("状态: 量产: 通过 0, 失败 0")) << status().toStdString();
    EXPECT_FALSE(status_failed());
}

// ---------------------------------------------------------------------------------------------
// Production

// A lost probe is said in the big state, in red, until the probe works again; a refused start
// says its reason where the state shows, and in the status bar.
TEST_F(GlanceTest, ProductionShowsALostProbeAndARefusedStart) {
    ready();
    click("seg_production");
    write_bytes(home / "fw.bin", pattern_bytes(1024));
    set_field("production_image", q(home / "fw.bin"));
    set_field("production_log", q(home / "boards.csv"));
    script_openocd("line Error: unable to find a matching CMSIS-DAP device\nexit 1\n");
    click("btn_prod_start");
    ASSERT_TRUE(wait_until([&] { return text("lbl_prod_state") == "烧录器断开"; }));
    EXPECT_EQ(widget("lbl_prod_state")->property("state").toString(), "fail");
    EXPECT_TRUE(text("lbl_prod_detail").startsWith("未找到烧录器: "))
        << text("lbl_prod_detail").toStdString();
    click("btn_prod_stop");
    ASSERT_TRUE(wait_until([&] { return widget("btn_prod_start")->isEnabled(); }));

    // An image larger than any flash: the station refuses it before the first board.
    write_bytes(home / "huge.bin", pattern_bytes(0x20000));
    set_field("production_image", q(home / "huge.bin"));
    click("btn_prod_start");
    ASSERT_TRUE(wait_until([&] { return widget("btn_prod_start")->isEnabled(); }));
    EXPECT_EQ(text("lbl_prod_state"), "未能开始");
    const QString reason = text("lbl_prod_detail");
    EXPECT_FALSE(reason.isEmpty());
    EXPECT_TRUE(log().contains(reason)) << reason.toStdString();
    EXPECT_EQ(status(), "状态: 量产: 未能开始 — " + reason);
    EXPECT_TRUE(status_failed());
}

// The panel as the station drives it: the probe comes back, a board the user's stop cut short is
// no failure, and the counters since the window opened go on across runs.
TEST_F(GlanceTest, ProductionCountsAcrossRunsAndAStopIsNoFailure) {
    start();
    click("seg_production");
    auto* p = widget<app_gui::ProductionPanel>("production_panel");
    p->set_running(true);
    p->show_probe_lost(true, "未找到烧录器: 请检查连接");
    EXPECT_EQ(text("lbl_prod_state"), "烧录器断开");
    p->show_probe_lost(false, {});
    EXPECT_EQ(text("lbl_prod_state"), "等待芯片");

    p->show_board_result({1, "t", "U1", "1000", true, "", "", 1});
    p->show_board_result({2, "t", "U2", "1001", false, "verify_mismatch", "校验不一致", 1});
    p->show_board_result({3, "t", "U3", "1002", false, "stopped", "已被停止", 1});
    EXPECT_EQ(text("lbl_prod_state"), "停止");
    EXPECT_EQ(widget("lbl_prod_state")->property("state").toString(), "stopped");
    EXPECT_TRUE(text("lbl_prod_detail").contains("请重新烧录"))
        << text("lbl_prod_detail").toStdString();
    EXPECT_EQ(text("lbl_prod_failed"), "失败 1");
    EXPECT_EQ(p->run_summary(), "通过 1, 失败 1, 合计 3, 停止 1");
    p->set_running(false);

    p->set_running(true);
    p->show_board_result({1, "t", "U4", "1003", true, "", "", 1});
    EXPECT_EQ(text("lbl_prod_total"), "合计 1");
    EXPECT_EQ(text("lbl_prod_session"), "本窗口累计: 通过 2, 失败 1, 合计 4, 停止 1");
}

// ---------------------------------------------------------------------------------------------
// Texts

// The readers' and the merge layout's English gets a Chinese sentence with what to do first;
// what is Chinese already stays as it is.
TEST(ChineseFirst, EnglishMessagesGetAChineseSentenceAndAdvice) {
    const struct {
        QString message, chinese_start;
    } cases[] = {
        {"APP segment 0x08000000-0x08000FFF (4096 B) is outside its region "
         "0x08002000-0x0800FFFB (57340 B)",
         "APP 的数据超出了它的区域"},
        {"bootloader segment 0x08004000-0x08004FFF (4096 B) is outside its region "
         "0x08000000-0x08001FFF (8192 B)",
         "Bootloader 的数据超出了它的区域"},
        {"flag address is outside the flash range", "有效标志地址不在 Flash 范围内"},
        {"APP address is outside the flash range", "APP 地址不在 Flash 范围内"},
        {"bootloader (8193 bytes) exceeds APP offset (8192 bytes)", "Bootloader 比 APP 地址之前"},
        {"bad.hex: Intel HEX line 6: checksum 0x00 is wrong (0xF8 expected)", "固件文件已损坏"},
        {"app.elf: not an ELF file", "无法读取 ELF 文件"},
        {"something nobody foresaw", "操作未能完成"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.toStdString());
        const QString shown = app_gui::in_chinese(c.message);
        EXPECT_TRUE(shown.startsWith(c.chinese_start)) << shown.toStdString();
        EXPECT_TRUE(shown.contains(": 请")) << "what to do: " << shown.toStdString();
        EXPECT_TRUE(shown.endsWith("\n" + c.message));
        EXPECT_FALSE(app_gui::in_chinese_line(c.message).contains('\n'));
    }
    EXPECT_EQ(app_gui::in_chinese("固件无法读取: x"), "固件无法读取: x");
    const QString fits = "ELF 数据 0x08010000-0x0801000F (16 B) 超出 Flash 0x08000000-0x0800FFFF";
    EXPECT_EQ(app_gui::in_chinese(fits), fits);
    EXPECT_TRUE(app_gui::in_chinese("固件.hex: Intel HEX line 2: not a hexadecimal digit")
                    .startsWith("固件文件已损坏"));
    EXPECT_EQ(app_gui::in_chinese_line("超出 Flash\n请检查"), "超出 Flash 请检查");
}

// A damaged HEX: the firmware line under the field and the refusal to flash it speak Chinese
// first, with the reader's English after.
TEST_F(GlanceTest, ADamagedHexIsExplainedInChinese) {
    ready();
    write_text(home / "bad.hex", ":0100000055AB\n");
    set_field("firmware", q(home / "bad.hex"));
    EXPECT_TRUE(text("lbl_fw_info").startsWith("无法读取: 固件文件已损坏"))
        << text("lbl_fw_info").toStdString();
    EXPECT_TRUE(text("lbl_fw_info").contains("checksum")) << text("lbl_fw_info").toStdString();
    click("btn_flash");
    ASSERT_EQ(host->errors().size(), 1u);
    EXPECT_TRUE(host->errors()[0].message.startsWith("固件文件已损坏"))
        << host->errors()[0].message.toStdString();
    EXPECT_TRUE(last_log().startsWith("固件无法烧录: 固件文件已损坏")) << last_log().toStdString();
    EXPECT_EQ(status(), "状态: 烧录固件 未执行: 固件无法烧录");
}

// ---------------------------------------------------------------------------------------------
// Looks kept, readable buttons

// The appearance and the 单次/量产 mode the user left are there after a restart.
TEST_F(GlanceTest, TheAppearanceAndTheModeAreKeptAcrossARestart) {
    start();
    click("seg_Dark");
    click("seg_production");
    app->close();
    const config::Settings saved = config::load_settings(host->settings_location());
    EXPECT_EQ(saved["appearance"], "Dark");
    EXPECT_EQ(saved["window_mode"], "production");

    app_gui::theme::set_appearance_mode("Light");
    start();
    EXPECT_EQ(app_gui::theme::appearance_mode(), "Dark");
    EXPECT_TRUE(widget<QPushButton>("seg_Dark")->isChecked());
    EXPECT_TRUE(widget<QPushButton>("seg_production")->isChecked());
    EXPECT_TRUE(widget("production_panel")->isVisibleTo(app.get()));
    EXPECT_FALSE(widget("btn_flash")->isVisibleTo(app.get()));
    click("seg_single");
    click("seg_Light");
}

// Every button's caption is read as body text: 4.5:1 against its face at least, the disabled
// ones (停止 while nothing runs) included, in both appearances.
TEST(ButtonContrast, EveryCaptionIsReadableInBothAppearances) {
    ensure_qt_app();
    EXPECT_NEAR(app_gui::theme::contrast(Qt::white, Qt::black), 21.0, 1e-9);
    EXPECT_NEAR(app_gui::theme::contrast(QColor("#777777"), QColor("#777777")), 1.0, 1e-9);
    for (const bool dark : {false, true})
        for (const auto& face : app_gui::theme::button_faces(dark))
            EXPECT_GE(app_gui::theme::contrast(face.text, face.background), 4.5)
                << face.what << (dark ? " (dark)" : " (light)");
}

// 自动定位 with an OpenOCD from the search path fills the scripts folder beside it.
TEST_F(GlanceTest, RelocateFillsTheScriptsBesideAnInstalledOpenOcd) {
    const fs::path prefix = home / "usr";
    fs::create_directories(prefix / "bin");
    fs::create_directories(prefix / "share/openocd/scripts");
#ifdef _WIN32
    const fs::path exe = prefix / "bin/openocd.exe";
#else
    const fs::path exe = prefix / "bin/openocd";
#endif
    fs::copy_file(CORVANE_STANDIN, exe);
    fs::remove_all(home / "toolchain");
    host->search_path = path_text(prefix / "bin");
    start();
    click("btn_relocate");
    // Windows spells the found name as its search finds it (openocd.EXE) and mixes separators.
    const auto same_file = [](const QString& shown, const fs::path& expected) {
        std::error_code ec;
        return fs::equivalent(u8path(shown.toStdString()), expected, ec);
    };
    EXPECT_TRUE(same_file(field_text("openocd"), exe)) << field_text("openocd").toStdString();
    EXPECT_TRUE(same_file(field_text("scripts"), prefix / "share/openocd/scripts"))
        << field_text("scripts").toStdString();
}

// The question before an operation whose scripts folder is missing has yes as its answer for
// Enter: yes is what the user asked for.
TEST_F(GlanceTest, TheScriptsQuestionAnswersYesForEnter) {
    ready();
    fs::create_directories(home / "toolchain/openocd/share/openocd/scripts");
    set_field("scripts", "");
    host->yes_no_answers = {false};
    click("btn_detect");
    ASSERT_EQ(host->requests.size(), 1u);
    EXPECT_TRUE(host->requests[0].default_yes);
    EXPECT_EQ(status(), "状态: 检测设备 未执行: 缺少 scripts 目录");

    host->requests.clear();
    host->yes_no_answers = {false};
    click("btn_erase"); // losing the flash: no stays the answer for Enter
    ASSERT_FALSE(host->requests.empty());
    EXPECT_FALSE(host->requests[0].default_yes);
}

// An input typed or dropped into pad or merge gets its output name, as a chosen one does; an
// output the user chose stays.
TEST_F(GlanceTest, PadAndMergeSuggestAnOutputForATypedInput) {
    start();
    QDialog* pad = open("btn_pad");
    set_field("pad_out", "", pad);
    set_field("pad_in", "/fw/app.bin", pad);
    EXPECT_EQ(field_text("pad_out", pad), "/fw/app_pad.bin");
    EXPECT_TRUE(drop_file(widget<QLineEdit>("pad_in", pad), "/fw/v2.bin"));
    EXPECT_EQ(field_text("pad_out", pad), QDir::toNativeSeparators("/fw/v2_pad.bin"));
    set_field("pad_out", "/out/mine.bin", pad);
    set_field("pad_in", "/fw/v3.bin", pad);
    EXPECT_EQ(field_text("pad_out", pad), "/out/mine.bin");

    QDialog* merge = open("btn_merge");
    set_field("merge_out", "", merge);
    set_field("app", "/fw/app.elf", merge);
    EXPECT_EQ(field_text("merge_out", merge), "/fw/app_BL.bin");
    set_field("app", "/fw/app.hex", merge);
    EXPECT_EQ(field_text("merge_out", merge), "/fw/app_BL.hex");
    set_field("merge_out", "/out/full.bin", merge);
    set_field("app", "/fw/other.hex", merge);
    EXPECT_EQ(field_text("merge_out", merge), "/out/full.bin");
}

} // namespace
} // namespace corvane::test
