// Start-up, bound fields, the toolchain label, the choosers and selections of the main window.
#include "gui_fixture.hpp"

#include "app_gui/app_gui.hpp"
#include "app_gui/form_builder.hpp"
#include "app_gui/run_log.hpp"
#include "app_gui/theme.hpp"
#include "common/text.hpp"
#include "flash_gui/window_entry.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QBoxLayout>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QGridLayout>
#include <QImage>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPalette>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>
#include <QTime>
#include <QTimer>
#include <QToolButton>
#include <QTranslator>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app_gui::App;

QString text_of(const std::filesystem::path& p) {
    return QString::fromStdString(path_text(p));
}

class MainWindowTest : public GuiTest {};

TEST_F(MainWindowTest, FirstStartFindsBundledToolchainAndLogsIt) {
    install_bundled_openocd();
    App& w = start();

    EXPECT_EQ(w.windowTitle(),
              QString("Corvane v%1 — GD32 固件烧录 · 补齐 · 镜像拼接").arg(CORVANE_VERSION));
    EXPECT_EQ(w.size(), app_gui::initial_size(w.screen()->availableGeometry().size()));
    EXPECT_EQ(w.minimumSize(), QSize(app_gui::MIN_WIDTH, app_gui::MIN_HEIGHT));
    EXPECT_FALSE(w.isVisible()); // shown only once it is built, 120 ms later
    EXPECT_EQ(widget<QLabel>("lbl_toolchain")->text(), "工具链: 内置");
    EXPECT_EQ(field_text("openocd"), text_of(bundled_exe()));
    EXPECT_EQ(field_text("scripts"), text_of(bundled_scripts()));
    EXPECT_EQ(widget<QLabel>("lbl_status")->text(), "状态: 就绪");

    const QStringList first = log();
    ASSERT_EQ(first.size(), 2);
    EXPECT_EQ(first[0],
              QString("Corvane v%1 — OpenOCD 烧录 · 固件补齐 · 镜像拼接").arg(CORVANE_VERSION));
    EXPECT_EQ(first[1], QString("工具链: %1 (内置)").arg(text_of(bundled_exe())));

    ASSERT_TRUE(wait_until([&] { return log().size() == 3; }));
    EXPECT_EQ(log()[2], "  Open On-Chip Debugger 0.12.0 (stand-in)");
    EXPECT_TRUE(w.isVisible());
}

TEST_F(MainWindowTest, StoredExecutableKeepsConfiguredEvenWithWrongScripts) {
    install_bundled_openocd();
    const fs::path own = home / "own-openocd";
    fs::copy_file(CORVANE_STANDIN, own);
    write_settings({{"openocd", path_text(own)}, {"scripts", "/no/such/scripts"}});
    start();

    EXPECT_EQ(widget<QLabel>("lbl_toolchain")->text(), "工具链: 已配置");
    EXPECT_EQ(field_text("openocd"), text_of(own));
    EXPECT_EQ(field_text("scripts"), "/no/such/scripts");
    EXPECT_EQ(log()[1], QString("工具链: %1 (已配置)").arg(text_of(own)));
}

TEST_F(MainWindowTest, NothingFoundFallsBackToTheFixedInstallation) {
    start();
    EXPECT_EQ(field_text("openocd"), "D:/toolchain/openocd/bin/openocd.exe");
    EXPECT_EQ(field_text("scripts"), "D:/toolchain/openocd/openocd/scripts");
    EXPECT_EQ(widget<QLabel>("lbl_toolchain")->text(), "工具链: 本机");
}

// Every way of writing the executable or the scripts directory makes the toolchain custom.
TEST_F(MainWindowTest, AnyWriteToToolchainFieldsMarksItCustom) {
    install_bundled_openocd();
    const struct {
        const char* how;
        std::function<void()> act;
    } cases[] = {
        {"typing one character", [this] { type("openocd", "x"); }},
        {"typing in scripts", [this] { type("scripts", "/"); }},
        {"choosing the executable",
         [this] {
             host->file_answers = {QString("/opt/openocd")};
             click("browse_openocd");
         }},
        {"choosing the scripts folder",
         [this] {
             host->file_answers = {QString("/opt/scripts")};
             click("browse_scripts");
         }},
        {"pasting",
         [this] {
             QApplication::clipboard()->setText("y");
             widget<QLineEdit>("openocd")->paste();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        start();
        ASSERT_EQ(widget<QLabel>("lbl_toolchain")->text(), "工具链: 内置");
        c.act();
        EXPECT_EQ(widget<QLabel>("lbl_toolchain")->text(), "工具链: 自定义");
    }
}

TEST_F(MainWindowTest, RelocateAfterCustomShowsLocatedSourceAndVersion) {
    install_bundled_openocd();
    start();
    type("openocd", "z");
    ASSERT_EQ(widget<QLabel>("lbl_toolchain")->text(), "工具链: 自定义");

    click("btn_relocate");
    EXPECT_EQ(widget<QLabel>("lbl_toolchain")->text(), "工具链: 内置");
    EXPECT_EQ(field_text("openocd"), text_of(bundled_exe()));
    EXPECT_EQ(last_log(), QString("工具链定位: %1 (内置)  Open On-Chip Debugger 0.12.0 (stand-in)")
                              .arg(text_of(bundled_exe())));

    // Without a version there is nothing after the source.
    fs::remove(bundled_exe());
    click("btn_relocate");
    EXPECT_EQ(last_log(), "工具链定位: D:/toolchain/openocd/bin/openocd.exe (本机)");
    EXPECT_EQ(widget<QLabel>("lbl_toolchain")->text(), "工具链: 本机");
}

TEST_F(MainWindowTest, ChoosersAskWithTheirTitlesAndFiltersAndCancelChangesNothing) {
    start();
    using Filters = QList<app_gui::FileFilter>;
    const struct {
        const char* button;
        const char* key;
        const char* kind;
        QString title;
        Filters filters;
    } cases[] = {
        {"browse_openocd", "openocd", "open", "选择 OpenOCD",
         Filters{{"OpenOCD", "openocd.exe"}, {"所有文件", "*.*"}}},
        {"browse_scripts", "scripts", "folder", "选择 OpenOCD scripts 目录", Filters{}},
        {"browse_firmware", "firmware", "open", "选择固件",
         Filters{{"固件文件", "*.bin *.hex *.elf"}, {"所有文件", "*.*"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        const QString before = field_text(c.key);
        host->file_answers = {std::nullopt, QString("/chosen/價值 path")};
        click(c.button);
        EXPECT_EQ(field_text(c.key), before);
        click(c.button);
        EXPECT_EQ(field_text(c.key), "/chosen/價值 path");
        const auto& r = host->requests.back();
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.title, c.title);
        ASSERT_EQ(r.filters.size(), c.filters.size());
        for (qsizetype i = 0; i < c.filters.size(); ++i) {
            EXPECT_EQ(r.filters[i].name, c.filters[i].name);
            EXPECT_EQ(r.filters[i].patterns, c.filters[i].patterns);
        }
    }
}

// A chooser opens beside the file its field names; with none, where the last choice was made,
// in the window or a tool.
TEST_F(MainWindowTest, ChoosersOpenBesideTheFieldOrWhereTheLastChoiceWas) {
    start();
    fs::create_directories(home / "fw");
    fs::create_directories(home / "other");
    test::write_text(home / "other/b.bin", "B");
    set_field("firmware", "");
    host->file_answers = {text_of(home / "fw/a.bin")};
    click("browse_firmware");
    EXPECT_EQ(host->requests.back().start_dir, "");

    QDialog* pad = open("btn_pad");
    host->file_answers = {std::nullopt};
    click("browse_pad_in", pad);
    EXPECT_EQ(host->requests.back().start_dir, text_of(home / "fw"));

    set_field("firmware", text_of(home / "other/b.bin"));
    host->file_answers = {std::nullopt};
    click("browse_firmware");
    EXPECT_EQ(host->requests.back().start_dir, text_of(home / "other"));
}

TEST_F(MainWindowTest, ChipPickSetsFlashSizeAndTargetButStartUpLeavesThem) {
    write_settings({{"chip", "GD32E230F8"}, {"flash_size", "0x8000"}, {"target", "mine.cfg"}});
    start();
    EXPECT_EQ(widget<QLineEdit>("flash_size")->text(), "0x8000");
    EXPECT_FALSE(widget<QLineEdit>("flash_size")->isEnabled());
    EXPECT_EQ(widget<QComboBox>("target")->currentText(), "mine.cfg");

    pick("chip", "GD32E230F4");
    EXPECT_EQ(widget<QLineEdit>("flash_size")->text(), "0x4000");
    EXPECT_EQ(widget<QComboBox>("target")->currentText(), "target/gd32e23x.cfg");
    pick("chip", "GD32E230C8");
    EXPECT_EQ(field_text("flash_size"), "0x10000");
    app->close();
    const config::Settings saved = config::load_settings(host->settings_location());
    EXPECT_EQ(saved["chip"], "GD32E230C8");
    EXPECT_EQ(saved["flash_size"], "0x10000");
    EXPECT_EQ(saved["target"], "target/gd32e23x.cfg");
}

TEST_F(MainWindowTest, ProbePickSetsInterfaceExceptCustom) {
    start();
    const QStringList offered = [&] {
        QStringList out;
        auto* combo = widget<QComboBox>("interface");
        for (int i = 0; i < combo->count(); ++i)
            out << combo->itemText(i);
        return out;
    }();
    EXPECT_EQ(offered, QStringList({"interface/cmsis-dap-tcp.cfg", "interface/cmsis-dap.cfg",
                                    "interface/jlink.cfg", "interface/stlink.cfg"}));

    pick("probe", "CMSIS-DAP (TCP)");
    EXPECT_EQ(field_text("interface"), "interface/cmsis-dap-tcp.cfg");
    pick("probe", "ST-Link");
    EXPECT_EQ(field_text("interface"), "interface/stlink.cfg");
    QTest::keyClicks(widget<QComboBox>("interface")->lineEdit(), "-mine");
    pick("probe", "Custom");
    EXPECT_EQ(field_text("interface"), "interface/stlink.cfg-mine");
    app->close();
    const config::Settings saved = config::load_settings(host->settings_location());
    EXPECT_EQ(saved["probe"], "Custom");
    EXPECT_EQ(saved["interface"], "interface/stlink.cfg-mine");
}

// The network probe's address has no field of its own: the window shows where it goes.
TEST_F(MainWindowTest, TheTcpProbeShowsWhereItsAddressGoes) {
    start();
    pick("probe", "CMSIS-DAP (TCP)");
    const QString example = "cmsis-dap tcp host 192.168.1.4; cmsis-dap tcp port 4441";
    EXPECT_EQ(widget<QLineEdit>("extra")->placeholderText(), example);
    EXPECT_EQ(last_log(), "CMSIS-DAP (TCP): 在 \"额外命令\" 中填写探针的地址和端口: " + example);
    // Shown whole at the window's full width, and as the tool tip where it is narrower.
    EXPECT_EQ(widget<QLineEdit>("extra")->toolTip(), example);
    app->resize(960, 700);
    app->show();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
#ifndef _WIN32
    // Under Wine the offscreen platform draws with a font about twice as wide as any desktop's
    // (12.6 px a character here), so widths are checked where fonts are real: here, and in the
    // release's screenshots under Wine's desktop.
    auto* extra = widget<QLineEdit>("extra");
    EXPECT_GE(extra->width(), extra->fontMetrics().horizontalAdvance(example) + 16);
#endif

    const auto lines = log().size();
    set_field("extra", "cmsis-dap tcp host 10.0.0.2; cmsis-dap tcp port 4441");
    pick("probe", "CMSIS-DAP (TCP)");
    EXPECT_EQ(log().size(), lines); // given already: nothing to say
    pick("probe", "ST-Link");
    EXPECT_EQ(widget<QLineEdit>("extra")->placeholderText(), "");
}

TEST_F(MainWindowTest, FieldsShowStoredValuesOfAnyType) {
    // A number stored for a text shows as its decimal text; what has no text form counts as the
    // default; a model the list does not offer still shows.
    write_settings({{"speed", 1000},
                    {"serial", nullptr},
                    {"extra", {{"a", 1}}},
                    {"chip", "GD32E230K8"},
                    {"verify", false},
                    {"reset", "no"}});
    App& w = start();
    EXPECT_EQ(widget<QLineEdit>("speed")->text(), "1000");
    EXPECT_EQ(field_text("serial"), "");
    EXPECT_EQ(field_text("extra"), "");
    EXPECT_TRUE(widget<QCheckBox>("reset")->isChecked());
    EXPECT_EQ(widget<QComboBox>("chip")->currentIndex(), -1);
    EXPECT_EQ(widget<QComboBox>("chip")->placeholderText(), "GD32E230K8");
    EXPECT_FALSE(widget<QCheckBox>("verify")->isChecked());
    EXPECT_TRUE(widget<QCheckBox>("erase")->isChecked());

    // What the boxes show is what is saved.
    widget<QCheckBox>("verify")->click();
    widget<QCheckBox>("erase")->click();
    w.close();
    const config::Settings saved = config::load_settings(host->settings_location());
    EXPECT_EQ(saved["verify"], true);
    EXPECT_EQ(saved["erase"], false);
    EXPECT_EQ(saved["reset"], true);
    EXPECT_EQ(saved["chip"], "GD32E230K8");
    EXPECT_EQ(saved["speed"], "1000");
}

// A settings file that is not JSON (Notepad's comment, a trailing comma, a stray byte) is kept
// whole beside it, and the run log says where, before the first save replaces it. A byte-order
// mark alone damages nothing.
TEST_F(MainWindowTest, DamagedSettingsAreSetAsideBeforeTheyAreReplaced) {
    const fs::path file = home / "flash_gui_settings.json";
    const fs::path bad = home / "flash_gui_settings.json.bad";
    for (const std::string damaged :
         {"{\"speed\": \"2500\",}", "// mine\n{\"speed\": \"2500\"}", "{\"serial\": \"\xFF\"}"}) {
        SCOPED_TRACE(damaged);
        fs::remove(bad);
        write_text(file, damaged);
        App& w = start(50ms);
        QSignalSpy closed(&w, &App::closed);
        EXPECT_EQ(read_text(bad), damaged);
        EXPECT_TRUE(log().contains(
            QString("设置文件无法解析, 已另存为 %1; 本次使用默认设置。").arg(text_of(bad))))
            << log().join("\n").toStdString();
        EXPECT_EQ(read_text(file), damaged); // nothing written yet
        EXPECT_EQ(widget<QLineEdit>("speed")->text(), "4000");
        ASSERT_TRUE(wait_until([&] { return closed.count() == 1; }, 5s));
        EXPECT_EQ(config::load_settings(host->settings_location())["speed"], "4000");
        EXPECT_EQ(read_text(bad), damaged);
    }

    fs::remove(bad);
    write_text(file, "\xEF\xBB\xBF{\"speed\": \"2500\"}");
    start();
    EXPECT_EQ(widget<QLineEdit>("speed")->text(), "2500");
    EXPECT_FALSE(fs::exists(bad));
    EXPECT_TRUE(log().filter("设置文件").isEmpty());
}

TEST_F(MainWindowTest, AppearanceSwitchChangesPaletteOnly) {
    start();
    const auto lightness = [] { return qApp->palette().color(QPalette::Window).lightness(); };
    click("seg_Dark");
    EXPECT_LT(lightness(), 100);
    EXPECT_TRUE(widget<QPushButton>("seg_Dark")->isChecked());
    click("seg_Light");
    EXPECT_GT(lightness(), 200);
    click("seg_System");
    EXPECT_EQ(app_gui::theme::appearance_mode(), "System");
}

// The operations keep their three-column grid, stop below erase; the protection buttons and the
// checks of the chip's content come in one row of their own below it.
TEST_F(MainWindowTest, OperationsKeepTheirGridWithTheLaterOnesBelow) {
    start();
    QWidget* grid_host = widget<QPushButton>("btn_detect")->parentWidget();
    auto* rows = qobject_cast<QVBoxLayout*>(grid_host->layout());
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->count(), 2);
    auto* grid = qobject_cast<QGridLayout*>(rows->itemAt(0)->layout());
    auto* below = qobject_cast<QHBoxLayout*>(rows->itemAt(1)->layout());
    ASSERT_TRUE(grid && below);
    EXPECT_EQ(grid->columnCount(), 3);
    EXPECT_EQ(grid->rowCount(), 2);
    const struct {
        const char* name;
        int row, column;
    } in_grid[] = {{"btn_detect", 0, 0}, {"btn_flash", 0, 1}, {"btn_erase", 0, 2},
                   {"btn_read", 1, 0},   {"btn_reset", 1, 1}, {"btn_stop", 1, 2}};
    for (const auto& c : in_grid) {
        int row = -1, column = -1, row_span = 0, column_span = 0;
        const int index = grid->indexOf(widget<QPushButton>(c.name));
        ASSERT_GE(index, 0) << c.name;
        grid->getItemPosition(index, &row, &column, &row_span, &column_span);
        EXPECT_EQ(std::pair(row, column), std::pair(c.row, c.column)) << c.name;
    }
    const char* in_row_below[] = {"btn_unlock", "btn_lock", "btn_compare", "btn_blank_check"};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(below->indexOf(widget<QPushButton>(in_row_below[i])), i) << in_row_below[i];
}

// The window opens as large as its layout wants (its cards side by side), never larger than the
// screen's free area
// (frame included), never below its smallest size.
TEST(WindowSize, FitsTheScreenItOpensOn) {
    const struct {
        QSize available, size;
    } cases[] = {{{3840, 2100}, {1280, 950}},
                 {{1366, 728}, {1280, 680}},
                 {{1280, 680}, {1264, 632}},
                 {{800, 500}, {784, 452}},
                 {{600, 400}, {680, 420}}};
    for (const auto& c : cases)
        EXPECT_EQ(app_gui::initial_size(c.available), c.size) << c.available.width();
}

// On a small screen every control stays reachable and whole: the settings and the log scroll,
// the operations and the status bar stay in view.
TEST_F(MainWindowTest, EveryControlIsReachableOnASmallScreen) {
    App& w = start();
    w.show();
    auto* scroll = widget<QScrollArea>("body_scroll");
    for (const QSize size :
         {QSize(1024, 640), QSize(800, 452), QSize(app_gui::MIN_WIDTH, app_gui::MIN_HEIGHT)}) {
        SCOPED_TRACE(size.width());
        w.resize(size);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
        EXPECT_EQ(w.size(), size);
        for (const char* fixed :
             {"btn_detect", "btn_lock", "btn_stop", "btn_compare", "btn_blank_check", "lbl_status",
              "btn_pad", "btn_clear", "seg_System"}) {
            QWidget* c = widget(fixed);
            EXPECT_TRUE(w.rect().contains(QRect(c->mapTo(&w, QPoint(0, 0)), c->size()))) << fixed;
        }
        // The operations keep their rows apart, whatever gives way.
        const auto bottom = [&](const char* name) { return widget(name)->geometry().bottom(); };
        const auto top = [&](const char* name) { return widget(name)->geometry().top(); };
        EXPECT_GT(top("btn_read"), bottom("btn_detect"));
        EXPECT_GT(top("btn_unlock"), bottom("btn_read"));
        EXPECT_EQ(widget("btn_unlock")->height(), 34);
        EXPECT_GE(widget<app_gui::RunLog>("txt_log")->height(), 60);
        int controls = 0;
        for (QWidget* c : scroll->widget()->findChildren<QWidget*>()) {
            if (!qobject_cast<QAbstractButton*>(c) && !qobject_cast<QLineEdit*>(c) &&
                !qobject_cast<QComboBox*>(c))
                continue;
            if (!c->isVisibleTo(&w) || c->parentWidget()->inherits("QComboBox"))
                continue;
            ++controls;
            // The whole control, not only an entry's cursor (which ensureWidgetVisible takes).
            const QRect in_content(c->mapTo(scroll->widget(), QPoint(0, 0)), c->size());
            scroll->ensureVisible(in_content.center().x(), in_content.center().y(),
                                  c->width() / 2 + 1, c->height() / 2 + 1);
            const QRect in_view(c->mapTo(scroll->viewport(), QPoint(0, 0)), c->size());
            EXPECT_TRUE(scroll->viewport()->rect().contains(in_view))
                << c->objectName().toStdString();
#ifndef _WIN32 // widths only where fonts are real (see TheTcpProbeShowsWhereItsAddressGoes)
            EXPECT_GE(c->width(), c->minimumSizeHint().width()) << c->objectName().toStdString();
#endif
        }
        EXPECT_GE(controls, 15); // the settings of both cards
    }
}

// The heights the layout gives the buttons hold in both appearances, whatever the style
// sheet's padding would make of them.
TEST_F(MainWindowTest, ButtonsKeepTheirHeights) {
    start();
    app->show();
    const struct {
        const char* name;
        int height;
    } cases[] = {{"btn_detect", 34}, {"btn_read", 34},   {"btn_stop", 34}, {"btn_pad", 26},
                 {"btn_merge", 26},  {"seg_System", 26}, {"btn_about", 24}};
    for (const char* mode : {"seg_Light", "seg_Dark"}) {
        SCOPED_TRACE(mode);
        click(mode);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        for (const auto& c : cases)
            EXPECT_EQ(widget<QPushButton>(c.name)->height(), c.height) << c.name;
    }
}

TEST_F(MainWindowTest, TypedComboValuesAreTheFieldsNotNewEntries) {
    App& w = start();
    for (const char* name : {"interface", "target"}) {
        SCOPED_TRACE(name);
        auto* combo = widget<QComboBox>(name);
        const int entries = combo->count();
        combo->lineEdit()->selectAll();
        QTest::keyClicks(combo->lineEdit(), "mine.cfg");
        QTest::keyClick(combo->lineEdit(), Qt::Key_Return);
        EXPECT_EQ(combo->count(), entries);
        EXPECT_EQ(combo->currentText(), "mine.cfg");
    }
    w.close();
    const config::Settings saved = config::load_settings(host->settings_location());
    EXPECT_EQ(saved["interface"], "mine.cfg");
    EXPECT_EQ(saved["target"], "mine.cfg");
}

QStringList numbered_lines(int n) {
    QStringList lines;
    for (int i = 0; i < n; ++i)
        lines << QString("line %1").arg(i);
    return lines;
}

TEST_F(MainWindowTest, RunLogFollowsItsEndUnlessScrolledAway) {
    App& w = start();
    w.show();
    auto* run_log = widget<app_gui::RunLog>("txt_log");
    run_log->append_lines(numbered_lines(300));
    QScrollBar* bar = run_log->verticalScrollBar();
    process_events_for(50ms);
    EXPECT_EQ(bar->value(), bar->maximum());
    w.resize(860, 800); // a shorter log shows fewer lines: the newest stay in view
    process_events_for(50ms);
    EXPECT_EQ(bar->value(), bar->maximum());

    bar->setValue(10); // the user reads an earlier line
    run_log->append_lines({"newer"});
    process_events_for(50ms);
    EXPECT_EQ(bar->value(), 10);
    bar->setValue(bar->maximum()); // back at the end: following again
    run_log->append_lines({"newest"});
    process_events_for(50ms);
    EXPECT_EQ(bar->value(), bar->maximum());
}

// A long line wraps under its own text, not under its time stamp; copied, it still reads as a
// saved log does, stamp first.
TEST_F(MainWindowTest, RunLogWrapsUnderTheTextAndCopiesWithStamps) {
    App& w = start();
    w.show();
    auto* run_log = widget<app_gui::RunLog>("txt_log");
    run_log->clear_lines();
    const QString long_line = "Error: " + QString("word ").repeated(200);
    run_log->append_lines({"short", long_line}, QTime(10, 0, 5));
    process_events_for(50ms);
    const QTextBlock block = run_log->document()->lastBlock();
    ASSERT_GE(block.layout()->lineCount(), 2);
    QTextCursor at(block);
    const int text_left = run_log->cursorRect(at).left();
    at.setPosition(block.position() + block.layout()->lineAt(1).textStart());
    EXPECT_EQ(run_log->cursorRect(at).left(), text_left);
    EXPECT_EQ(run_log->lines(), (QStringList{"10:00:05  short", "10:00:05  " + long_line}));

    run_log->selectAll();
    run_log->copy();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), run_log->lines().join('\n'));
    // A selection from inside a line takes that line's text without its stamp.
    QTextCursor part(run_log->document()->firstBlock());
    part.setPosition(2);
    part.setPosition(run_log->document()->lastBlock().position() + 5, QTextCursor::KeepAnchor);
    run_log->setTextCursor(part);
    run_log->copy();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "ort\n10:00:05  Error");
}

TEST_F(MainWindowTest, RunLogScrollsFromTheKeyboard) {
    App& w = start();
    w.show();
    auto* run_log = widget<app_gui::RunLog>("txt_log");
    run_log->append_lines(numbered_lines(300));
    process_events_for(50ms);
    EXPECT_TRUE(run_log->focusPolicy() & Qt::TabFocus);
    QScrollBar* bar = run_log->verticalScrollBar();
    const int end = bar->value();
    QTest::keyClick(run_log, Qt::Key_PageUp);
    QTest::keyClick(run_log, Qt::Key_PageUp);
    EXPECT_LT(bar->value(), end);
    QTest::keyClick(run_log, Qt::Key_End, Qt::ControlModifier);
    EXPECT_EQ(bar->value(), bar->maximum());
}

// What a focused button looks like differs from the same button without the focus.
TEST_F(MainWindowTest, KeyboardFocusIsVisible) {
    App& w = start();
    w.show();
    QApplication::setActiveWindow(&w);
    auto* b = widget<QPushButton>("btn_detect");
    const QImage plain = b->grab().toImage();
    b->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(wait_until([&] { return b->hasFocus(); }));
    EXPECT_NE(b->grab().toImage(), plain);
}

// From the keyboard alone: Enter presses the focused button as Space does, the button that
// started a run has the focus again after it (not the pad tool), F5 runs the last operation
// again, and each main operation has its shortcut.
TEST_F(MainWindowTest, OperationsRunFromTheKeyboard) {
    install_bundled_openocd();
    App& w = start();
    w.show();
    QApplication::setActiveWindow(&w);
    ASSERT_TRUE(wait_until([&] { return log().size() == 3; })); // the version query
    const auto finished = [&](int n) {
        return wait_until([&] { return log().filter("[完成] 复位芯片").size() == n && idle(); });
    };

    auto* reset = widget<QPushButton>("btn_reset");
    reset->setFocus(Qt::TabFocusReason);
    QTest::keyClick(reset, Qt::Key_Return);
    EXPECT_FALSE(idle());
    EXPECT_EQ(w.focusWidget(), widget<QPushButton>("btn_stop")); // while the others are off
    ASSERT_TRUE(finished(1));
    EXPECT_EQ(w.focusWidget(), reset);

    widget<QLineEdit>("serial")->setFocus(Qt::TabFocusReason);
    QTest::keyClick(&w, Qt::Key_F5);
    ASSERT_TRUE(finished(2));
    EXPECT_EQ(w.focusWidget(), reset);

    QTest::keyClick(&w, Qt::Key_D, Qt::AltModifier);
    ASSERT_TRUE(wait_until([&] { return log().contains("[完成] 检测设备") && idle(); }));
    EXPECT_EQ(w.focusWidget(), widget<QPushButton>("btn_detect"));
}

// Qt's own texts (the entries' context menu, file dialogs) in Chinese: from the folder
// "translations" beside the executable, where the release ships the file, else from Qt's
// installation.
TEST(QtTranslations, ComeFromBesideTheProgramElseFromQt) {
    ensure_qt_app();
    TempDir dir;
    const auto select_all = [] { return QCoreApplication::translate("QLineEdit", "Select All"); };
    ASSERT_EQ(select_all(), "Select All");
#ifdef CORVANE_QT_ZH_QM
    // The Qt built for the release carries no translations: the copy beside the program, which
    // the release ships, is the only one.
    EXPECT_EQ(app_gui::load_qt_translations(dir.path()), nullptr);
    const fs::path qm = corvane::u8path(CORVANE_QT_ZH_QM);
#else
    QTranslator* from_qt = app_gui::load_qt_translations(dir.path());
    ASSERT_NE(from_qt, nullptr) << "qtbase_zh_CN.qm is missing (Debian: qt6-translations-l10n)";
    EXPECT_EQ(select_all(), "全选");
    EXPECT_EQ(QFileInfo(from_qt->filePath()).absolutePath(),
              QFileInfo(QLibraryInfo::path(QLibraryInfo::TranslationsPath)).absoluteFilePath());
    QCoreApplication::removeTranslator(from_qt);
    const fs::path qm = corvane::u8path(from_qt->filePath().toStdString());
    delete from_qt;
#endif

    fs::create_directories(dir / "translations");
    fs::copy_file(qm, dir / "translations/qtbase_zh_CN.qm");
    QTranslator* beside = app_gui::load_qt_translations(dir.path());
    ASSERT_NE(beside, nullptr);
    EXPECT_EQ(QFileInfo(beside->filePath()).absoluteFilePath(),
              QFileInfo(text_of(dir / "translations/qtbase_zh_CN.qm")).absoluteFilePath());
    EXPECT_EQ(select_all(), "全选");
    QCoreApplication::removeTranslator(beside);
    delete beside;
    EXPECT_EQ(select_all(), "Select All");
}

// The log's context menu: copy all of it, save it to a file, clear it.
TEST_F(MainWindowTest, RunLogMenuCopiesSavesAndClears) {
    start();
    auto* run_log = widget<app_gui::RunLog>("txt_log");
    const QStringList shown = run_log->lines();
    ASSERT_FALSE(shown.isEmpty());
    const auto action = [&](QMenu* menu, const char* name) {
        QAction* a = menu->findChild<QAction*>(name);
        if (!a)
            throw std::runtime_error(std::string("no action ") + name);
        return a;
    };
    std::unique_ptr<QMenu> menu(run_log->make_context_menu());
    EXPECT_EQ(action(menu.get(), "log_copy_all")->text(), "复制全部");
    action(menu.get(), "log_copy_all")->trigger();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), shown.join('\n'));

    host->file_answers = {text_of(home / "no/such/dir/log.txt"), text_of(home / "log.txt")};
    action(menu.get(), "log_save")->trigger();
    ASSERT_EQ(host->errors().size(), 1u);
    EXPECT_EQ(host->errors()[0].title, "保存失败");
    action(menu.get(), "log_save")->trigger();
    QString saved = shown.join('\n') + '\n';
#ifdef _WIN32
    saved.replace("\n", "\r\n"); // as Notepad wants it
#endif
    EXPECT_EQ(QString::fromStdString(test::read_text(home / "log.txt")), saved);
    EXPECT_EQ(last_log(), "运行日志已保存: " + text_of(home / "log.txt"));

    action(menu.get(), "log_clear")->trigger();
    EXPECT_TRUE(run_log->lines().isEmpty());
}

// A file dropped from the file manager: on a file field it becomes that field; anywhere else on
// the window it is the firmware; the tools' fields take drops too. Text drops stay the entry's.
TEST_F(MainWindowTest, DroppedFilesFillTheirFields) {
    start();
    const QString fw = text_of(home / "app.bin"), other = text_of(home / "other.hex");
    EXPECT_TRUE(drop_file(widget<QLineEdit>("firmware"), fw));
    EXPECT_EQ(field_text("firmware"), fw);
    EXPECT_TRUE(
        drop_file(widget<QLabel>("lbl_status")->parentWidget(), other)); // the window itself
    EXPECT_EQ(field_text("firmware"), other);
    EXPECT_TRUE(drop_file(widget<QLineEdit>("openocd"), fw));
    EXPECT_EQ(field_text("openocd"), fw);

    QDialog* merge = open("btn_merge");
    EXPECT_TRUE(drop_file(widget<QLineEdit>("bootloader", merge), fw));
    EXPECT_EQ(field_text("bootloader", merge), fw);
    QDialog* pad = open("btn_pad");
    EXPECT_TRUE(drop_file(widget<QLineEdit>("pad_in", pad), fw));
    EXPECT_EQ(field_text("pad_in", pad), fw);

    QMimeData two;
    two.setUrls({QUrl::fromLocalFile(fw), QUrl::fromLocalFile(other)});
    EXPECT_TRUE(app_gui::dropped_path(&two).isEmpty()); // which one would it be?
}

// The chosen firmware's format, size and CRC-32 show under its field; nothing for a path that
// names no file, the reader's complaint for a file that cannot be read.
TEST_F(MainWindowTest, FirmwareFieldShowsWhatTheFileHolds) {
    start();
    test::write_text(home / "check.bin", "123456789"); // the CRC-32 check value's input
    test::write_text(home / "bad.hex", ":0100000055AB\n");
    auto* info = widget<QLabel>("lbl_fw_info");
    set_field("firmware", text_of(home / "check.bin"));
    EXPECT_EQ(info->text(), "BIN  9 B  CRC-32 0xCBF43926");
    set_field("firmware", text_of(home / "missing.bin"));
    EXPECT_EQ(info->text(), "");
    set_field("firmware", text_of(home / "bad.hex"));
    EXPECT_TRUE(info->text().startsWith("无法读取: ")) << info->text().toStdString();
}

// The firmware field's drop-down offers the ten files used last, newest first, each once; a
// file gone since is shown but cannot be picked. The list survives a restart.
TEST_F(MainWindowTest, FirmwareFieldRemembersTheLastTenFiles) {
    config::Settings stored;
    stored["recent_firmware"] = {text_of(home / "gone.bin").toStdString(), 42};
    write_settings(stored);
    start();
    const auto recent = [&] { return widget<QToolButton>("btn_recent_firmware")->menu(); };
    const auto offered = [&] {
        QMenu* menu = recent();
        Q_EMIT menu->aboutToShow();
        QStringList out;
        for (QAction* a : menu->actions())
            out << (a->isEnabled() ? "" : "x ") + a->text();
        return out;
    };
    EXPECT_EQ(offered(), QStringList{"x " + text_of(home / "gone.bin") + "  (不存在)"});

    QStringList files;
    for (int i = 0; i < 12; ++i) {
        files << text_of(home / ("fw 固件 & " + std::to_string(i) + ".bin"));
        test::write_text(home / ("fw 固件 & " + std::to_string(i) + ".bin"), "x");
    }
    for (const QString& f : files) {
        host->file_answers = {f};
        click("browse_firmware");
    }
    set_field("firmware", files[5]); // used again: to the front, not twice
    set_field("firmware", text_of(home / "no such.bin"));
    QStringList expected{files[5], files[11], files[10], files[9], files[8],
                         files[7], files[6],  files[4],  files[3], files[2]};
    QStringList shown;
    for (QString f : expected)
        shown << f.replace('&', "&&");
    EXPECT_EQ(offered(), shown);

    recent()->actions()[3]->trigger();
    EXPECT_EQ(field_text("firmware"), files[9]);
    app->close();
    const config::Settings saved = config::load_settings(host->settings_location());
    ASSERT_TRUE(saved["recent_firmware"].is_array());
    EXPECT_EQ(saved["recent_firmware"][0], files[9].toStdString());
    EXPECT_EQ(saved["recent_firmware"].size(), 10u);

    start();
    EXPECT_EQ(offered().first(), QString(files[9]).replace('&', "&&"));
}

// The real message boxes name their buttons in the window's language.
TEST(DesktopHostBoxes, ButtonsSpeakChinese) {
    ensure_qt_app();
    app_gui::DesktopHost host;
    const struct {
        QStringList buttons;
        QString press;
        bool answer;
    } cases[] = {{{"是", "否"}, "是", true}, {{"是", "否"}, "否", false}, {{"确定"}, "确定", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.press.toStdString());
        QStringList seen;
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            for (QAbstractButton* b : box->buttons())
                seen << b->text();
            QAbstractButton* press = box->buttons().constFirst();
            for (QAbstractButton* b : box->buttons())
                if (b->text() == c.press)
                    press = b;
            press->click();
        });
        bool answer = true;
        if (c.buttons.size() == 2)
            answer = host.ask_yes_no(nullptr, "确认退出", "?");
        else
            host.show_error(nullptr, "出错", "!");
        seen.sort();
        QStringList expected = c.buttons;
        expected.sort();
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(answer, c.answer);
    }
}

TEST_F(MainWindowTest, WindowIconComesFromProgramDirectory) {
    {
        start();
        EXPECT_TRUE(app->windowIcon().availableSizes().isEmpty());
    }
    fs::create_directories(home / "_internal");
    fs::copy_file(LOGO_ICO, home / "_internal/logo_flash.ico");
    start();
    EXPECT_TRUE(app->windowIcon().availableSizes().contains(QSize(32, 32)));
}

TEST_F(MainWindowTest, AutoCloseSavesAndClosesByItself) {
    App& w = start(50ms);
    QSignalSpy closed(&w, &App::closed);
    ASSERT_FALSE(fs::exists(home / "flash_gui_settings.json"));
    ASSERT_TRUE(wait_until([&] { return closed.count() == 1; }, 5s));
    EXPECT_FALSE(w.isVisible());
    EXPECT_TRUE(fs::exists(home / "flash_gui_settings.json"));
}

// A settings file that is there but cannot be read still holds the user's settings: the window
// says so and never saves the defaults over it. Too large to be read is the case that holds
// even for the superuser; a file without read permission is the everyday one.
TEST_F(MainWindowTest, UnreadableSettingsAreNeverOverwritten) {
    const fs::path file = home / "flash_gui_settings.json";
    std::vector<std::function<void()>> make_unreadable = {[&] {
        write_text(file, "{\"speed\": \"" + std::string(config::MAX_SETTINGS_BYTES, '1') + "\"}");
    }};
#ifndef _WIN32
    if (geteuid() != 0)
        make_unreadable.push_back([&] {
            write_text(file, R"({"speed": "1000"})");
            fs::permissions(file, fs::perms::none);
        });
#endif
    for (const auto& make : make_unreadable) {
        make();
        const auto before = fs::file_size(file);
        App& w = start(50ms);
        QSignalSpy closed(&w, &App::closed);
        EXPECT_TRUE(log().filter("无法读取设置文件: ").size() == 1)
            << log().join("\n").toStdString();
        EXPECT_TRUE(log().contains("  本次运行不保存设置, 以免覆盖该文件。"));
        ASSERT_TRUE(wait_until([&] { return closed.count() == 1; }, 5s));
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(fs::file_size(file), before);
    }
}

TEST_F(MainWindowTest, ErrorInHandlerIsReportedAndWindowGoesOn) {
    start();
    host->before_file_dialog = [] { throw std::runtime_error("dialog broke"); };
    testing::internal::CaptureStderr();
    click("browse_firmware");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Exception in browse_firmware: dialog broke"), std::string::npos) << err;
    click("btn_relocate");
    EXPECT_TRUE(last_log().startsWith("工具链定位: ")) << last_log().toStdString();
}

// The program itself, as a smoke test would run it.
TEST(WindowProgram, SecondsOptionClosesTheWindowAndSaves) {
    ensure_qt_app();
    TempDir dir;
    const fs::path exe = dir / "corvane";
    fs::copy_file(CORVANE_EXE, exe);
    fs::copy_file(CORVANE_WINDOW_MODULE, dir.path() / fs::path(CORVANE_WINDOW_MODULE).filename());
    const auto t0 = std::chrono::steady_clock::now();
    const RunResult r =
        run_program(exe, {"--seconds", "1"}, dir.path(),
                    {"QT_QPA_PLATFORM=offscreen", tsan_options_for_child(dir.path())});
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GE(elapsed, 1s);
    EXPECT_LT(elapsed, 15s);
    EXPECT_TRUE(fs::exists(dir / "flash_gui_settings.json"));
}

// A window that fails while it is built leaves a crash log and a failure status.
TEST(WindowProgram, CrashGuardWritesCrashLogWhenWindowCannotBeBuilt) {
    ensure_qt_app();
    struct BrokenHost : ScriptedHost {
        config::Location settings_location() override {
            throw std::runtime_error("settings location unavailable");
        }
    };
    TempDir dir;
    app_gui::HostFactory saved = app_gui::host_factory();
    app_gui::host_factory() = [&] {
        auto h = std::make_shared<BrokenHost>();
        h->program = dir.path();
        return h;
    };
    testing::internal::CaptureStderr();
    const int status = flash_gui::run_guarded([] { return app_gui::run_gui(0); }, dir.path());
    const std::string err = testing::internal::GetCapturedStderr();
    app_gui::host_factory() = saved;

    EXPECT_EQ(status, 1);
    EXPECT_NE(err.find("settings location unavailable"), std::string::npos) << err;
    const QString crash = QString::fromStdString(read_text(dir / "crash.log"));
    EXPECT_TRUE(
        QRegularExpression("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\n").match(crash).hasMatch())
        << crash.toStdString();
    EXPECT_TRUE(crash.contains("std::runtime_error: settings location unavailable"))
        << crash.toStdString();
}

// Qt that cannot start (no display, no platform plugin) ends the program itself; the crash log
// and the failure status must come all the same.
#ifndef _WIN32
// Windows' Qt shows its own message box for a missing platform before any handler runs, which
// a test cannot answer; this runs where Qt reports the failure to the handler.
TEST(WindowProgram, QtThatCannotStartLeavesACrashLog) {
    const struct {
        const char* what;
        std::vector<std::string> env;
        const char* in_log;
    } cases[] = {
        {"unknown platform", {"QT_QPA_PLATFORM=no-such-platform"}, "no-such-platform"},
        {"no display", {"QT_QPA_PLATFORM=", "DISPLAY=", "WAYLAND_DISPLAY="}, "DISPLAY"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path exe = dir / "corvane";
        fs::copy_file(CORVANE_EXE, exe);
        fs::copy_file(CORVANE_WINDOW_MODULE,
                      dir.path() / fs::path(CORVANE_WINDOW_MODULE).filename());
        const RunResult r = run_program(exe, {}, dir.path(), c.env);
        EXPECT_EQ(r.status, 1) << r.err;
        const std::string log = read_text(dir / "crash.log");
        EXPECT_TRUE(QRegularExpression("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\n")
                        .match(QString::fromStdString(log))
                        .hasMatch())
            << log;
        EXPECT_NE(log.find(c.in_log), std::string::npos) << log;
        EXPECT_NE(r.err.find(c.in_log), std::string::npos) << r.err;
    }
}
#endif

// The window lives in a module beside the executable; without it the window cannot open.
TEST(WindowProgram, MissingWindowModuleIsACrashLogNotACrash) {
    TempDir dir;
    const fs::path exe = dir / "corvane";
    fs::copy_file(CORVANE_EXE, exe);
    const RunResult r = run_program(exe, {}, dir.path(), {"QT_QPA_PLATFORM=offscreen"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("窗口无法打开, 程序已退出。\n")) << r.err;
    EXPECT_NE(r.err.find("无法加载窗口模块"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("cannot load the window module"), std::string::npos) << r.err;
    const std::string log = read_text(dir / "crash.log");
    EXPECT_NE(log.find("\n窗口无法打开, 程序已退出。\n"), std::string::npos) << log;
    EXPECT_NE(log.find("corvane_window"), std::string::npos) << log;
}

} // namespace
} // namespace corvane::test
