// The device operations of the window against the stand-in OpenOCD: one job at a time, its
// output in the run log, stop, closing, and the input checks that keep a job from starting.
#include "gui_fixture.hpp"
#include "image_files.hpp"

#include "app_gui/job_controller.hpp"
#include "app_gui/run_log.hpp"
#include "common/text.hpp"
#include "openocd_runner/commands.hpp"
#include "openocd_runner/ocd_process.hpp"
#include "openocd_runner/option_scripts.hpp"

#include <QCheckBox>
#include <QColor>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
namespace ocd = openocd_runner;
using namespace std::chrono_literals;
using app_gui::App;

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

constexpr int TERMINATED_STATUS = ocd::STOPPED_STATUS;

// How long the window may go without reacting while OpenOCD floods it. The thread sanitizer
// slows every thread several times over, its own bookkeeping included.
#if defined(__SANITIZE_THREAD__)
constexpr qint64 RESPONSIVE_MS = 3000;
#else
constexpr qint64 RESPONSIVE_MS = 750;
#endif

const char* const OPERATION_BUTTONS[] = {"btn_detect", "btn_flash",   "btn_erase",
                                         "btn_read",   "btn_reset",   "btn_unlock",
                                         "btn_lock",   "btn_compare", "btn_blank_check"};

// Any process whose executable is the given file (Linux: /proc).
bool process_running_from(const fs::path& exe) {
    std::error_code ec;
    const fs::path wanted = fs::canonical(exe, ec);
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code link_ec;
        const fs::path target = fs::read_symlink(it->path() / "exe", link_ec);
        if (!link_ec && target == wanted)
            return true;
    }
    return false;
}

class OperationsTest : public GuiTest {
protected:
    // The stand-in's mark that its script got as far as a "touch ran".
    fs::path ran_mark() const { return bundled_exe().parent_path() / "ran"; }
    // Waits, without handling any event, until the stand-in has reached its "touch ran" and,
    // when it is to end, until the job has ended: what it reports stays in its queue meanwhile.
    void wait_for_standin_unpolled(bool ended) const {
        const auto* job = app->findChild<app_gui::JobController*>();
        ASSERT_NE(job, nullptr);
        const auto reached = [&] {
            return fs::exists(ran_mark()) && (!ended || job->ended_unpolled());
        };
        QElapsedTimer clock;
        clock.start();
        while (!reached() && clock.elapsed() < 10000)
            std::this_thread::sleep_for(2ms);
        ASSERT_TRUE(reached());
    }

    OperationsTest() { install_bundled_openocd(); }

    // The window with its start-up version query done, so the stand-in's runs from here on
    // are the operations' own.
    App& ready() {
        start();
        EXPECT_TRUE(wait_until([&] { return log().size() == 3; }));
        std::error_code ec;
        fs::remove(bundled_exe().parent_path() / "standin-args.txt", ec);
        return *app;
    }

    bool log_contains(const QString& line) const { return log().contains(line); }

    std::vector<std::string> expected_args(const ocd::Script& script) const {
        std::vector<std::string> cmd = ocd::build_cmd({.openocd = path_text(bundled_exe()),
                                                       .scripts = path_text(bundled_scripts()),
                                                       .interface = "interface/cmsis-dap.cfg",
                                                       .target = "target/gd32e23x.cfg",
                                                       .speed_khz = 4000},
                                                      script);
        cmd.erase(cmd.begin());
        return cmd;
    }

    void expect_idle() const {
        for (const char* name : OPERATION_BUTTONS)
            EXPECT_TRUE(widget<QPushButton>(name)->isEnabled()) << name;
        EXPECT_FALSE(widget<QPushButton>("btn_stop")->isEnabled());
        EXPECT_TRUE(widget<QProgressBar>("busy_bar")->isHidden());
    }

    void expect_busy() const {
        for (const char* name : OPERATION_BUTTONS)
            EXPECT_FALSE(widget<QPushButton>(name)->isEnabled()) << name;
        EXPECT_TRUE(widget<QPushButton>("btn_stop")->isEnabled());
        EXPECT_FALSE(widget<QProgressBar>("busy_bar")->isHidden());
        EXPECT_TRUE(widget<QLabel>("lbl_status")->text().startsWith("状态: 正在执行: "));
    }

    // Nothing started: no job, no child run, no error-free log line about a start.
    void expect_nothing_started(const QStringList& log_before) const {
        EXPECT_TRUE(openocd_runs().empty());
        EXPECT_EQ(log(), log_before);
        expect_idle();
    }

    fs::path firmware_file(const char* name = "app fw.bin") const {
        write_bytes(home / name, pattern_bytes(1024));
        return home / name;
    }
};

TEST_F(OperationsTest, DetectRunsToCompletionAndSavesSettings) {
    ready();
    script_openocd("line Info : CMSIS-DAP: SWD supported\nline #0 : gd32e23x at 0x08000000\n"
                   "exit 0\n");
    type("speed", "0");
    ASSERT_EQ(field_text("speed"), "40000");
    fs::remove(home / "flash_gui_settings.json");

    click("btn_detect");
    expect_busy();
    std::vector<std::string> args = expected_args(ocd::script_detect());
    args[std::find(args.begin(), args.end(), "adapter speed 4000") - args.begin()] =
        "adapter speed 40000";
    std::vector<std::string> shown = args;
    shown.insert(shown.begin(), path_text(bundled_exe()));
    EXPECT_EQ(log().mid(3, 2),
              QStringList({"== 检测设备 ==", "命令: " + q(ocd::display_cmd(shown))}));

    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(log().mid(5), QStringList({"Info : CMSIS-DAP: SWD supported",
                                         "#0 : gd32e23x at 0x08000000", "[完成] 检测设备"}));
    EXPECT_EQ(widget<QLabel>("lbl_status")->text(), "状态: 检测设备 完成");
    expect_idle();
    ASSERT_EQ(openocd_runs().size(), 1u);
    EXPECT_EQ(openocd_runs()[0], args);
    const auto saved = config::load_settings(host->settings_location());
    EXPECT_EQ(saved["speed"], "40000");
}

// A chip that does not answer is tried once more with the reset line held, and the log says so;
// when that finds nothing either, the hint is about the reset line. The box beside the speed
// holds the line from the first try, and is remembered.
TEST_F(OperationsTest, AChipThatDoesNotAnswerIsTriedUnderReset) {
    ready();
    script_openocd("line Error: Error connecting DP: cannot read IDR\nexit 1\n");
    click("btn_detect");
    ASSERT_TRUE(wait_idle());
    std::vector<std::string> held = expected_args(ocd::under_reset(ocd::script_detect()));
    held.insert(std::find(held.begin(), held.end(), "target/gd32e23x.cfg") - 1,
                {"-c", std::string(ocd::CONNECT_UNDER_RESET)});
    EXPECT_EQ(openocd_runs(),
              (std::vector<std::vector<std::string>>{expected_args(ocd::script_detect()), held}));
    // Said as the second try starts, between the two runs' lines.
    const qsizetype said = log().indexOf(q(std::string(ocd::RECONNECTED_UNDER_RESET)));
    ASSERT_GT(said, 0);
    EXPECT_EQ(log().mid(said - 1, 3), QStringList({"Error: Error connecting DP: cannot read IDR",
                                                   q(std::string(ocd::RECONNECTED_UNDER_RESET)),
                                                   "Error: Error connecting DP: cannot read IDR"}));
    EXPECT_EQ(last_log(), q(std::string(ocd::RESET_LINE_HINT)));

    fs::remove(bundled_exe().parent_path() / "standin-args.txt");
    widget<QCheckBox>("connect_under_reset")->click();
    click("btn_detect");
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(openocd_runs(), std::vector<std::vector<std::string>>{held});
    EXPECT_EQ(config::load_settings(host->settings_location())["connect_under_reset"], true);
}

// The option bytes dialog reads the chip as it opens and shows what the run read; a write sends
// only what its fields changed, and the chip must be powered up again.
TEST_F(OperationsTest, OptionBytesDialogReadsAndWritesWhatChanged) {
    ready();
    script_openocd("line flash size = 64 KiB\n"
                   "line option bytes = 00FF5AA5 00FF00FF 00FF01FE FFFFFFFF\nexit 0\n");
    QDialog* d = open("btn_option_bytes");
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(openocd_runs(),
              std::vector<std::vector<std::string>>{expected_args(ocd::script_option_bytes())});
    EXPECT_EQ(widget<QLabel>("ob_spc", d)->text(), "关 (0xA5)");
    EXPECT_TRUE(widget<QCheckBox>("ob_nWDG_HW", d)->isChecked());
    EXPECT_EQ(widget<QLineEdit>("ob_data0", d)->text(), "0xFF");
    EXPECT_EQ(widget<QLineEdit>("ob_wp", d)->text(), "0xFFFE");
    EXPECT_EQ(widget<QLabel>("ob_wp_pages", d)->text(), "写保护: 0x08000000-0x08000FFF");

    fs::remove(bundled_exe().parent_path() / "standin-args.txt");
    widget<QCheckBox>("ob_nWDG_HW", d)->click();
    widget<QLineEdit>("ob_data1", d)->setText("0x34");
    host->yes_no_answers.push_back(true);
    click("btn_ob_write", d);
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(openocd_runs(),
              std::vector<std::vector<std::string>>{expected_args(ocd::script_option_bytes(
                  fw_image::parse_option_changes({"nWDG_HW=0", "data1=0x34"})))});
    EXPECT_TRUE(log_contains(q(std::string(ocd::OPTION_BYTES_NOTE))));

    // Nothing changed from what was read: nothing runs.
    fs::remove(bundled_exe().parent_path() / "standin-args.txt");
    click("btn_ob_write", d);
    EXPECT_TRUE(openocd_runs().empty());
    EXPECT_EQ(host->errors().back().message, "没有改动: 与读取的选项字节相同。");
}

TEST_F(OperationsTest, FailedRunReportsItsExitStatus) {
    ready();
    script_openocd("line Error: no device found\nexit 3\n");
    click("btn_reset");
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(log().mid(log().size() - 4),
              QStringList({"Error: no device found", "[失败] 复位芯片 (退出码 3)",
                           "原因: 原因不明 (unknown)", "请查看上面 OpenOCD 的输出。"}));
    EXPECT_EQ(widget<QLabel>("lbl_status")->text(), "状态: 复位芯片 失败: 原因不明");
    EXPECT_TRUE(widget<QLabel>("lbl_status")->property("failed").toBool());

    script_openocd("exit 0\n"); // the next success shows in the normal colour again
    click("btn_reset");
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(last_log(), "[完成] 复位芯片");
    EXPECT_EQ(widget<QLabel>("lbl_status")->text(), "状态: 复位芯片 完成");
    EXPECT_FALSE(widget<QLabel>("lbl_status")->property("failed").toBool());
    EXPECT_EQ(openocd_runs().at(0), expected_args(ocd::script_reset()));
    expect_idle();
}

TEST_F(OperationsTest, FlashUsesFirmwareBaseAndCheckBoxes) {
    ready();
    const std::string fw = path_text(firmware_file());
    set_field("firmware", q("  " + fw + " "));
    set_field("base", "0x08002000");
    widget<QCheckBox>("verify")->click();
    widget<QCheckBox>("reset")->click();
    click("btn_flash");
    ASSERT_TRUE(wait_idle());
    // The run holds the image's end to the chip's own flash.
    const auto image_end = 0x08002000 + static_cast<std::int64_t>(fs::file_size(firmware_file()));
    EXPECT_EQ(openocd_runs().at(0),
              expected_args(ocd::script_flash(fw, "0x08002000", true, false, false, image_end)));
    EXPECT_EQ(last_log(), "[完成] 烧录固件");
}

TEST_F(OperationsTest, FlashWithoutFirmwareStartsNothing) {
    ready();
    for (const std::string& firmware : {std::string(), std::string("   "),
                                        path_text(home / "missing.bin"), path_text(home.path())}) {
        SCOPED_TRACE(firmware);
        host->requests.clear();
        const QStringList before = log();
        set_field("firmware", q(firmware));
        click("btn_flash");
        ASSERT_EQ(host->errors().size(), 1u);
        EXPECT_EQ(host->errors()[0].title, "缺少固件");
        EXPECT_EQ(host->errors()[0].message, "请先选择固件文件。");
        expect_nothing_started(before);
    }
}

// The flash size is shown, not typed: it comes with the chip or the stored settings.
TEST_F(OperationsTest, FirmwareOutsideTheFlashIsRefusedBeforeOpenOcd) {
    write_intel_hex(home / "app.hex", 0x08003FF0, pattern_bytes(32));
    const struct {
        QString file, base, flash_size, chip;
        QString message_start;
    } cases[] = {
        {"app.hex", "0x08000000", "0x4000", "GD32E230F4",
         "Intel HEX 数据 0x08003FF0-0x0800400F (32 B) 超出 Flash 0x08000000-0x08003FFF"},
        {"app fw.bin", "0x0800FC01", "0x10000", "GD32E230F8", // 1024 bytes, one past the end
         "BIN 数据 0x0800FC01-0x08010000 (1024 B) 超出 Flash 0x08000000-0x0800FFFF"},
        {"app fw.bin", "0x0800FC01", "", "GD32E230F8", // no usable size: the chip's
         "BIN 数据 0x0800FC01-0x08010000 (1024 B) 超出 Flash 0x08000000-0x0800FFFF"},
    };
    firmware_file();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.toStdString());
        write_settings({{"chip", c.chip.toStdString()},
                        {"firmware", path_text(home / c.file.toStdString())},
                        {"base", c.base.toStdString()},
                        {"flash_size", c.flash_size.toStdString()}});
        host->requests.clear();
        ready();
        click("btn_flash");
        ASSERT_EQ(host->errors().size(), 1u);
        EXPECT_EQ(host->errors()[0].title, "固件无法烧录");
        EXPECT_TRUE(host->errors()[0].message.startsWith(c.message_start))
            << host->errors()[0].message.toStdString();
        EXPECT_TRUE(last_log().startsWith("固件无法烧录: " + c.message_start));
        EXPECT_TRUE(openocd_runs().empty());
        expect_idle();
    }
}

TEST_F(OperationsTest, FlashLogsTheFingerprintBeforeTheRun) {
    ready();
    write_intel_hex(home / "app.hex", 0x08004000, {'1', '2', '3', '4', '5', '6', '7', '8', '9'});
    const QString fw = q(path_text(home / "app.hex"));
    set_field("firmware", fw);
    click("btn_flash");
    ASSERT_TRUE(wait_idle());
    const QStringList lines = log();
    const auto header = lines.indexOf("== 烧录固件 ==");
    ASSERT_GT(header, 0);
    EXPECT_EQ(lines[header - 1], "固件: " + fw + "  Intel HEX  9 B  CRC-32 0xCBF43926");
    EXPECT_EQ(last_log(), "[完成] 烧录固件");
}

TEST_F(OperationsTest, RejectedArgumentsShowTheBuildersMessage) {
    const std::string fw = path_text(firmware_file("app.bin"));
    const struct {
        const char* button;
        const char* key;
        QString value;
        QString message;
    } cases[] = {
        {"btn_flash", "base", "xyz", "BIN 基地址无效: xyz"},
        {"btn_flash", "base", "", "BIN 基地址无效: "},
        {"btn_erase", "flash_size", "0", "Flash 大小无效: 0"},
        {"btn_read", "flash_size", "-4k", "Flash 大小无效: -4k"},
        {"btn_detect", "speed", "4000; echo hi",
         "适配器速度无效: 4000; echo hi (单位 kHz, 1 到 100000, 例如 4000、4000k 或 4M)"},
        {"btn_read", "speed", "4kk",
         "适配器速度无效: 4kk (单位 kHz, 1 到 100000, 例如 4000、4000k 或 4M)"},
        {"btn_reset", "interface", "interface/cmsis-dap.cfg}; exec touch F; #",
         "配置文件路径不能含有 { 或 }, 也不能以 \\ 结尾: interface/cmsis-dap.cfg}; exec touch F; "
         "#"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.toStdString());
        write_settings({{"firmware", fw}, {c.key, c.value.toStdString()}});
        ready();
        host->requests.clear();
        host->file_answers = {q(path_text(home / "dump.bin"))};
        const QStringList before = log();
        click(c.button);
        ASSERT_EQ(host->errors().size(), 1u);
        EXPECT_EQ(host->errors()[0].title, "参数错误");
        EXPECT_EQ(host->errors()[0].message, c.message);
        expect_nothing_started(before);
    }
}

TEST_F(OperationsTest, StoredFlashSizeOfZeroIsRejectedByErase) {
    write_settings({{"flash_size", "0"}});
    ready();
    click("btn_erase");
    ASSERT_EQ(host->errors().size(), 1u);
    EXPECT_EQ(host->errors()[0].title, "参数错误");
    EXPECT_EQ(host->errors()[0].message, "Flash 大小无效: 0");
    EXPECT_TRUE(idle());
}

const QString WHAT_TO_DO_WITHOUT_SCRIPTS = "请在 \"脚本目录\" 点 \"浏览\", 选择 OpenOCD 的 scripts "
                                           "目录 (其中有 interface 和 target 文件夹)。";

TEST_F(OperationsTest, MissingToolsAreReportedAndNothingStarts) {
    ready();
    const struct {
        const char* key;
        QString value;
        QString message;
    } cases[] = {
        {"openocd", "/no/such/openocd.exe",
         "找不到 OpenOCD:\n/no/such/openocd.exe\n\n可点\"自动定位\"使用内置/本机工具链。"},
        {"openocd", q(path_text(bundled_scripts())),
         "找不到 OpenOCD:\n" + q(path_text(bundled_scripts())) +
             "\n\n可点\"自动定位\"使用内置/本机工具链。"},
        {"scripts", "", "找不到 OpenOCD scripts 目录: (空)\n\n" + WHAT_TO_DO_WITHOUT_SCRIPTS},
        {"scripts", "/no/such/scripts",
         "找不到 OpenOCD scripts 目录: /no/such/scripts\n\n" + WHAT_TO_DO_WITHOUT_SCRIPTS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.toStdString());
        host->requests.clear();
        set_field("openocd", q(path_text(bundled_exe())));
        set_field("scripts", q(path_text(bundled_scripts())));
        set_field(c.key, c.value);
        const QStringList before = log();
        click("btn_detect");
        ASSERT_EQ(host->errors().size(), 1u);
        EXPECT_EQ(host->errors()[0].title, "缺少工具");
        EXPECT_EQ(host->errors()[0].message, c.message);
        expect_nothing_started(before);
    }
}

// An OpenOCD found on the search path names no scripts folder; an installed one has it in
// ../share/openocd/scripts. The refusal offers it, and the folder chooser opens there.
TEST_F(OperationsTest, MissingScriptsOfferTheFolderBesideOpenOcd) {
    ready();
    const fs::path beside = home / "toolchain/openocd/share/openocd/scripts";
    fs::create_directories(beside);
    set_field("scripts", "");
    const QString offer = "找不到 OpenOCD scripts 目录: (空)\n\nOpenOCD 旁有 scripts 目录:\n" +
                          q(path_text(beside)) + "\n\n使用这个目录吗？";

    host->file_answers = {std::nullopt};
    click("browse_scripts");
    EXPECT_EQ(host->requests.back().start_dir, q(path_text(beside)));

    const QStringList before = log();
    host->requests.clear();
    host->yes_no_answers = {false};
    click("btn_detect");
    ASSERT_EQ(host->requests.size(), 1u);
    EXPECT_EQ(host->requests[0].message, offer);
    expect_nothing_started(before);
    EXPECT_EQ(field_text("scripts"), "");

    host->yes_no_answers = {true};
    click("btn_detect");
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(field_text("scripts"), q(path_text(beside)));
    ASSERT_EQ(openocd_runs().size(), 1u);
    EXPECT_EQ(openocd_runs()[0].at(1), path_text(beside));
}

TEST_F(OperationsTest, ReadAsksWhereToSaveAndCancelStartsNothing) {
    ready();
    host->file_answers = {std::nullopt, q(path_text(home / "dump [1].bin"))};
    const QStringList before = log();
    click("btn_read");
    expect_nothing_started(before);
    const auto& ask = host->requests.at(0);
    EXPECT_EQ(ask.kind, "save");
    EXPECT_EQ(ask.title, "保存 Flash 内容");
    EXPECT_EQ(ask.default_extension, ".bin");
    EXPECT_EQ(ask.initial_name, "flash_dump.bin");
    ASSERT_EQ(ask.filters.size(), 1);
    EXPECT_EQ(ask.filters[0].name, "BIN 文件");
    EXPECT_EQ(ask.filters[0].patterns, "*.bin");

    script_openocd("dump FLASH\nexit 0\n");
    click("btn_read");
    ASSERT_TRUE(wait_idle());
    // OpenOCD dumps to a recognisable temporary beside the output, which then takes its place.
    const std::vector<std::string> run = openocd_runs().at(0);
    const std::string dump = run.at(run.size() - 3);
    std::string folder = path_text(home.path());
#ifdef _WIN32
    std::replace(folder.begin(), folder.end(), '\\', '/'); // OpenOCD's Tcl takes "/"
#endif
    const std::string prefix = "dump_image \"" + folder + "/.corvane-";
    EXPECT_EQ(dump.substr(0, prefix.size()), prefix);
    EXPECT_TRUE(dump.ends_with(".tmp\" 0x08000000 $corvane_size")) << dump;
    // The field's size, cut to the chip's flash inside the run.
    EXPECT_NE(run.at(run.size() - 5).find("set corvane_size 65536"), std::string::npos);
    // The finished read names the file it saved, not OpenOCD's temporary.
    EXPECT_EQ(log().mid(log().size() - 2),
              QStringList({"已保存: " + q(path_text(home / "dump [1].bin")), "[完成] 读取 Flash"}));
    EXPECT_EQ(test::read_text(home / "dump [1].bin"), "FLASH");
}

// A read that has finished when the window closes, before its end was polled, still delivers
// its dump; a read stopped by the closing keeps the previous file.
TEST_F(OperationsTest, ClosingAfterAReadEndedKeepsItsDump) {
    const struct {
        const char* script;
        const char* file;
        bool ends;
    } cases[] = {{"dump FLASH\ntouch ran\nexit 0\n", "FLASH", true},
                 {"dump PART\ntouch ran\nsleep 20000\nexit 0\n", "PREVIOUS", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        fs::remove(bundled_exe().parent_path() / "standin.txt"); // the version query's answer
        fs::remove(ran_mark());
        App& w = ready();
        test::write_text(home / "dump.bin", "PREVIOUS");
        host->file_answers = {q(path_text(home / "dump.bin"))};
        host->yes_no_answers = {true};
        script_openocd(c.script);
        click("btn_read");
        // No events: the job's end stays in the queue, as if the window closed between polls.
        wait_for_standin_unpolled(c.ends);
        w.close();
        EXPECT_EQ(test::read_text(home / "dump.bin"), c.file);
        for (const auto& entry : fs::directory_iterator(home.path()))
            EXPECT_FALSE(path_text(entry.path().filename()).ends_with(".tmp")) << entry.path();
    }
}

TEST_F(OperationsTest, AFailedReadKeepsThePreviousDump) {
    ready();
    test::write_text(home / "dump.bin", "PREVIOUS");
    for (const char* script : {"dump PART\nexit 1\n", "exit 0\n"}) {
        host->file_answers = {q(path_text(home / "dump.bin"))};
        script_openocd(script);
        click("btn_read");
        ASSERT_TRUE(wait_idle());
        const QStringList lines = log(); // the result line, then the cause and its hint
        EXPECT_EQ(lines[lines.size() - 3], "[失败] 读取 Flash (退出码 1)") << script;
        EXPECT_EQ(test::read_text(home / "dump.bin"), "PREVIOUS");
    }
    EXPECT_TRUE(log().filter("保存失败: ").size() == 1) << log().join("\n").toStdString();
    EXPECT_EQ(log().filter("原因: 文件无法打开 (file_error)").size(), 1);
    for (const auto& entry : fs::directory_iterator(home.path()))
        EXPECT_FALSE(path_text(entry.path().filename()).ends_with(".tmp")) << entry.path();
}

TEST_F(OperationsTest, StopEndsTheRunAsFailed) {
    ready();
    script_openocd("line started\nsleep 20000\nexit 0\n");
    set_field("firmware", q(path_text(firmware_file())));
    click("btn_flash");
    ASSERT_TRUE(wait_until([&] { return log_contains("started"); }));
    click("btn_stop");
    EXPECT_EQ(last_log(), "已发送停止请求。");
    expect_busy(); // until the done event arrives
    ASSERT_TRUE(wait_idle());
    const QStringList lines = log();
    EXPECT_EQ(lines.mid(lines.size() - 3, 2),
              QStringList({QString("[失败] 烧录固件 (退出码 %1)").arg(TERMINATED_STATUS),
                           "原因: 已被停止 (stopped)"}));
    EXPECT_EQ(widget<QLabel>("lbl_status")->text(), "状态: 烧录固件 失败: 已被停止");
    expect_idle();
}

// OpenOCD finishes its script before it honours a stop; that run was still stopped, and is
// never logged as done.
TEST_F(OperationsTest, AStoppedRunIsNeverLoggedAsDone) {
    ready();
    script_openocd("ignore-term\nline started\nwait-term 20000\nexit 0\n");
    set_field("firmware", q(path_text(firmware_file())));
    click("btn_flash");
    ASSERT_TRUE(wait_until([&] { return log_contains("started"); }));
    click("btn_stop");
    ASSERT_TRUE(wait_idle());
    EXPECT_TRUE(log_contains(QString("[失败] 烧录固件 (退出码 %1)").arg(TERMINATED_STATUS)));
    EXPECT_FALSE(log_contains("[完成] 烧录固件"));
}

// A stop pressed after OpenOCD had failed on its own, before the window took the news, stops
// nothing: the run keeps its own status and cause.
TEST_F(OperationsTest, AStopAfterOpenOcdEndedKeepsTheRunsOwnCause) {
    ready();
    script_openocd("line Error: no device found\ntouch ran\nexit 3\n");
    click("btn_detect");
    // No events: the end stays in the queue, and the stop button stays on.
    wait_for_standin_unpolled(true);
    ASSERT_FALSE(idle());
    click("btn_stop");
    ASSERT_TRUE(wait_idle());
    EXPECT_TRUE(log_contains("[失败] 检测设备 (退出码 3)")) << log().join("\n").toStdString();
    EXPECT_FALSE(log_contains("原因: 已被停止 (stopped)"));
}

// A stop that reached OpenOCD while it was finishing (its last command had run) ends the run
// stopped, but says the operation completed: the flash is not incomplete.
TEST_F(OperationsTest, AStopWhileOpenOcdFinishesSaysTheOperationCompleted) {
    ready();
    script_openocd("ignore-term\nline verified 2048 bytes in 0.1s\nline shutdown command invoked\n"
                   "wait-term 20000\nexit 0\n");
    set_field("firmware", q(path_text(firmware_file())));
    click("btn_flash");
    ASSERT_TRUE(wait_until([&] { return log_contains("shutdown command invoked"); }));
    click("btn_stop");
    ASSERT_TRUE(wait_idle());
    const QStringList lines = log();
    EXPECT_EQ(lines.mid(lines.size() - 3, 2),
              QStringList({QString("[失败] 烧录固件 (退出码 %1)").arg(TERMINATED_STATUS),
                           "原因: 已被停止 (stopped)"}));
    EXPECT_TRUE(lines.back().contains("已经完成")) << lines.back().toStdString();
    EXPECT_FALSE(lines.back().contains("不完整")) << lines.back().toStdString();
}

// A stopped read changes nothing on the chip: its hint says nothing of incomplete flash. One
// that had completed keeps its dump and names the file.
TEST_F(OperationsTest, AStoppedReadSaysWhatBecameOfTheFile) {
    ready();
    const fs::path out = home / "dump.bin";
    test::write_text(out, "PREVIOUS");
    host->file_answers = {q(path_text(out))};
    script_openocd("ignore-term\ndump PART\nline reading\nwait-term 20000\nexit 0\n");
    click("btn_read");
    ASSERT_TRUE(wait_until([&] { return log_contains("reading"); }));
    click("btn_stop");
    ASSERT_TRUE(wait_idle());
    EXPECT_FALSE(log().back().contains("Flash 内容不完整")) << log().back().toStdString();
    EXPECT_TRUE(log().back().contains("没有保存文件")) << log().back().toStdString();
    EXPECT_EQ(test::read_text(out), "PREVIOUS");

    host->file_answers = {q(path_text(out))};
    script_openocd("ignore-term\ndump WHOLE\nline dumped 5 bytes in 0.1s\n"
                   "line shutdown command invoked\nwait-term 20000\nexit 0\n");
    click("btn_read");
    ASSERT_TRUE(wait_until([&] { return log_contains("shutdown command invoked"); }));
    click("btn_stop");
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(test::read_text(out), "WHOLE");
    EXPECT_TRUE(log_contains("已保存: " + q(path_text(out))));
    EXPECT_TRUE(log().back().contains("读取在停止前已经完成")) << log().back().toStdString();
}

// Corvane's own lines follow OpenOCD's: what detect found, in the user's language; a read cut
// to the chip's flash (the Flash 大小 field says 64 KiB).
TEST_F(OperationsTest, ResultsAreSaidAfterOpenOcdsLines) {
    ready();
    script_openocd("line Info : device id = 0x19090410\nline Info : flash size = 64 KiB\n"
                   "line read protection: on\nexit 0\n");
    click("btn_detect");
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(
        log().mid(log().size() - 3),
        QStringList({"read protection: on", "芯片 GD32E23x (0x19090410), Flash 64 KiB, 读保护: 开",
                     "[完成] 检测设备"}));

    const fs::path out = home / "dump.bin";
    host->file_answers = {q(path_text(out))};
    script_openocd(
        "dump DATA\nline flash size = 16 KiB\nline dumped 16384 bytes in 0.1s\nexit 0\n");
    click("btn_read");
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(log().mid(log().size() - 4),
              QStringList({"dumped 16384 bytes in 0.1s",
                           "芯片的 Flash 只有 16 KiB, 小于给定的 64 KiB: 读取了整片 16 KiB",
                           "已保存: " + q(path_text(out)), "[完成] 读取 Flash"}));
}

// A protection already as asked was left alone: said so, and no power cycle is asked for.
TEST_F(OperationsTest, AProtectionAlreadyAsAskedIsSaidAndNeedsNoPowerCycle) {
    ready();
    script_openocd("line read protection already on: unchanged\nexit 0\n");
    host->yes_no_answers = {true};
    click("btn_lock");
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(log().mid(log().size() - 3),
              QStringList({"read protection already on: unchanged", "读保护已开启, 未改动",
                           "[完成] 设置读保护"}));
    script_openocd("line read protection already off: unchanged\nexit 0\n");
    host->yes_no_answers = {true};
    click("btn_unlock");
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(log().mid(log().size() - 2),
              QStringList({"读保护未开启, 未改动", "[完成] 解除读保护"}));
}

const QString POWER_CYCLE_NOTE = "读保护状态在芯片断电再上电后才生效: 请给芯片断电, 再重新上电。";

// Unlocking erases the whole flash, so it is confirmed first; either change ends with the note
// that the chip must be power-cycled.
TEST_F(OperationsTest, UnlockIsConfirmedAndBothChangesEndWithThePowerCycleNote) {
    ready();
    host->yes_no_answers = {false};
    const QStringList before = log();
    click("btn_unlock");
    ASSERT_EQ(host->requests.size(), 1u);
    EXPECT_EQ(host->requests[0].kind, "yes_no");
    EXPECT_EQ(host->requests[0].title, "解除读保护");
    EXPECT_TRUE(host->requests[0].message.contains("擦除芯片的整片 Flash"));
    expect_nothing_started(before);

    script_openocd("line stm32x unlocked.\nexit 0\n");
    host->yes_no_answers = {true};
    click("btn_unlock");
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(openocd_runs().at(0), expected_args(ocd::script_unlock()));
    EXPECT_EQ(log().mid(log().size() - 2), QStringList({"[完成] 解除读保护", POWER_CYCLE_NOTE}));

    script_openocd("line stm32x locked\nexit 0\n");
    host->yes_no_answers = {true};
    click("btn_lock");
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(openocd_runs().at(1), expected_args(ocd::script_lock()));
    EXPECT_EQ(log().mid(log().size() - 2), QStringList({"[完成] 设置读保护", POWER_CYCLE_NOTE}));

    script_openocd("line Error: Target not halted\nexit 1\n");
    host->yes_no_answers = {true};
    click("btn_lock");
    ASSERT_TRUE(wait_idle());
    EXPECT_TRUE(log_contains("[失败] 设置读保护 (退出码 1)"));
    EXPECT_FALSE(last_log().contains(POWER_CYCLE_NOTE));
}

// While a run lasts, the status bar names it and counts its seconds.
TEST_F(OperationsTest, StatusBarNamesTheRunAndItsElapsedTime) {
    ready();
    script_openocd("line started\nsleep 20000\nexit 0\n");
    click("btn_detect");
    auto* status = widget<QLabel>("lbl_status");
    EXPECT_EQ(status->text(), "状态: 正在执行: 检测设备 (0 s)");
    EXPECT_TRUE(wait_until([&] { return status->text() == "状态: 正在执行: 检测设备 (1 s)"; }))
        << status->text().toStdString();
    click("btn_stop");
    ASSERT_TRUE(wait_idle());
    EXPECT_FALSE(status->text().contains("正在执行"));
}

// Erasing and locking lose the chip's contents or its debug access: each asks first, and only
// a yes starts it (the real box's default button is 否).
TEST_F(OperationsTest, EraseAndLockAreConfirmedFirst) {
    ready();
    const struct {
        const char* button;
        QString title, says;
        ocd::Script script;
    } cases[] = {{"btn_erase", "整片擦除", "清除芯片 Flash 中的全部程序和数据",
                  ocd::script_erase("0x10000")},
                 {"btn_lock", "设置读保护", "必须擦除整片 Flash", ocd::script_lock()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        std::error_code ec;
        fs::remove(bundled_exe().parent_path() / "standin-args.txt", ec);
        host->requests.clear();
        host->yes_no_answers = {false};
        const QStringList before = log();
        click(c.button);
        ASSERT_EQ(host->requests.size(), 1u);
        EXPECT_EQ(host->requests[0].kind, "yes_no");
        EXPECT_EQ(host->requests[0].title, c.title);
        EXPECT_TRUE(host->requests[0].message.contains(c.says))
            << host->requests[0].message.toStdString();
        expect_nothing_started(before);

        script_openocd("exit 0\n");
        host->yes_no_answers = {true};
        click(c.button);
        ASSERT_TRUE(wait_idle());
        ASSERT_EQ(openocd_runs().size(), 1u);
        EXPECT_EQ(openocd_runs()[0], expected_args(c.script));
    }
}

// The colour a button shows beside its caption.
QColor face_of(QPushButton* b) {
    return b->grab().toImage().pixelColor(8, b->height() / 2);
}

int distance(const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
           std::abs(a.blue() - b.blue());
}

// Pixels of the label that are clearly red.
int red_pixels(QWidget* w) {
    const QImage image = w->grab().toImage();
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            n += c.red() > c.green() + 80 && c.red() > c.blue() + 80;
        }
    return n;
}

// Busy and idle must look different at a glance, and a failure in the status bar unlike a
// success, in both appearances.
TEST_F(OperationsTest, BusyIdleAndFailureLookDifferent) {
    App& w = ready();
    w.show();
    for (const char* mode : {"Light", "Dark"}) {
        SCOPED_TRACE(mode);
        click(mode == std::string("Light") ? "seg_Light" : "seg_Dark");
        click("btn_clear");
        auto* detect = widget<QPushButton>("btn_detect");
        auto* stop = widget<QPushButton>("btn_stop");
        auto* status = widget<QLabel>("lbl_status");
        const QColor detect_idle = face_of(detect), stop_idle = face_of(stop);
        script_openocd("line started\nsleep 20000\nexit 0\n");
        click("btn_detect");
        ASSERT_TRUE(wait_until([&] { return log_contains("started"); }));
        EXPECT_GT(distance(face_of(detect), detect_idle), 60);
        EXPECT_GT(distance(face_of(stop), stop_idle), 60);
        click("btn_stop");
        ASSERT_TRUE(wait_idle());
        EXPECT_GT(red_pixels(status), 0);
        script_openocd("exit 0\n");
        click("btn_detect");
        ASSERT_TRUE(wait_idle());
        EXPECT_EQ(status->text(), "状态: 检测设备 完成");
        EXPECT_EQ(red_pixels(status), 0);
    }
}

// A click that was on its way while the job started or ended finds its button still enabled;
// the tests enable a button by hand to give it that click.
TEST_F(OperationsTest, StopWhenIdleOnlyLogs) {
    ready();
    click("btn_stop"); // disabled: nothing happens
    EXPECT_EQ(log().size(), 3);
    widget<QPushButton>("btn_stop")->setEnabled(true);
    click("btn_stop");
    EXPECT_EQ(last_log(), "当前没有正在执行的操作。");
}

TEST_F(OperationsTest, SecondStartWhileBusyIsRefused) {
    ready();
    script_openocd("sleep 20000\nexit 0\n");
    click("btn_detect");
    ASSERT_TRUE(wait_until([&] { return openocd_runs().size() == 1; }));
    widget<QPushButton>("btn_reset")->setEnabled(true);
    click("btn_reset");
    EXPECT_EQ(last_log(), "已有操作正在执行, 请先停止。");
    click("btn_stop");
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(openocd_runs().size(), 1u);
    EXPECT_EQ(log().filter("== ").size(), 1);
}

TEST_F(OperationsTest, StartFailureIsLoggedAsFailedRun) {
    ready();
    write_text(home / "not-a-program", "just text\n");
    set_field("openocd", q(path_text(home / "not-a-program")));
    click("btn_detect");
    ASSERT_TRUE(wait_idle());
    const QStringList lines = log();
    ASSERT_GE(lines.size(), 4);
    EXPECT_TRUE(lines[lines.size() - 4].startsWith("启动 OpenOCD 失败: "))
        << lines[lines.size() - 4].toStdString();
    EXPECT_EQ(
        lines.mid(lines.size() - 3, 2),
        QStringList({"[失败] 检测设备 (退出码 -1)", "原因: OpenOCD 无法启动 (openocd_missing)"}));
    EXPECT_EQ(widget<QLabel>("lbl_status")->text(), "状态: 检测设备 失败: OpenOCD 无法启动");
}

TEST_F(OperationsTest, ClosingDuringJobAsksAndNoKeepsItRunning) {
    App& w = ready();
    QSignalSpy closed(&w, &App::closed);
    script_openocd("line one\nsleep 400\nline two\nexit 0\n");
    click("btn_detect");
    ASSERT_TRUE(wait_until([&] { return log_contains("one"); }));
    host->yes_no_answers = {false};
    w.close(); // the window manager's close button
    ASSERT_EQ(host->requests.size(), 1u);
    EXPECT_EQ(host->requests[0].title, "确认退出");
    EXPECT_EQ(host->requests[0].message, "检测设备 仍在进行, 是否停止并退出？");
    EXPECT_TRUE(w.isVisible());
    ASSERT_TRUE(wait_idle());
    EXPECT_TRUE(log_contains("two"));
    EXPECT_EQ(last_log(), "[完成] 检测设备");
    EXPECT_EQ(closed.count(), 0);
}

#ifndef _WIN32
// Looks for the child in /proc; on Windows the launcher and job-object tests cover this.
TEST_F(OperationsTest, ClosingDuringJobWithYesStopsOpenOcdBeforeTheWindowGoes) {
    App& w = ready();
    QSignalSpy closed(&w, &App::closed);
    script_openocd("line holding the probe\nsleep 20000\nexit 0\n");
    click("btn_detect");
    ASSERT_TRUE(wait_until([&] { return log_contains("holding the probe"); }));
    ASSERT_TRUE(process_running_from(bundled_exe()));
    fs::remove(home / "flash_gui_settings.json");
    host->yes_no_answers = {true};
    w.close();
    EXPECT_EQ(closed.count(), 1);
    EXPECT_FALSE(w.isVisible());
    EXPECT_FALSE(process_running_from(bundled_exe()));
    EXPECT_TRUE(fs::exists(home / "flash_gui_settings.json"));
}
#endif

// While "确认退出" is open the event loop runs on: the job may end, and another close request
// (the auto-close timer, a second click) may come. Answering yes must still close cleanly.
TEST_F(OperationsTest, JobEndingWhileCloseQuestionIsOpenIsSafe) {
    const struct {
        const char* trigger;
        std::chrono::milliseconds auto_close;
    } cases[] = {{"close button", 0ms}, {"auto-close", 1500ms}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trigger);
        fs::remove(bundled_exe().parent_path() / "standin.txt"); // the version query's answer
        start(c.auto_close);
        ASSERT_TRUE(wait_until([&] { return log().size() == 3; }));
        App& w = *app;
        QSignalSpy closed(&w, &App::closed);
        script_openocd("line one\nsleep 2500\nexit 0\n");
        click("btn_detect");
        ASSERT_TRUE(wait_until([&] { return log_contains("one"); }));
        host->requests.clear();
        host->yes_no_answers = {true};
        host->during_question = [&] {
            EXPECT_TRUE(wait_idle());
            w.close(); // a second request while the first one asks
        };
        if (c.auto_close.count() == 0)
            w.close();
        ASSERT_TRUE(wait_until([&] { return closed.count() == 1; }));
        host->during_question = nullptr;
        EXPECT_EQ(host->requests.size(), 1u);
        // The question asked about the run; once it had ended, it asked only about leaving.
        EXPECT_EQ(host->requests[0].message, "检测设备 仍在进行, 是否停止并退出？");
        EXPECT_EQ(host->question_updates, std::vector<QString>{"检测设备 已结束, 是否退出？"});
        host->question_updates.clear();
        EXPECT_EQ(last_log(), "[完成] 检测设备");
        EXPECT_FALSE(w.isVisible());
        process_events_for(100ms);
        EXPECT_EQ(closed.count(), 1);
    }
}

// Closing in the first milliseconds of a job, before OpenOCD has even started, still ends it.
TEST_F(OperationsTest, ClosingRightAfterTheStartStopsOpenOcdToo) {
    App& w = ready();
    QSignalSpy closed(&w, &App::closed);
    script_openocd("sleep 20000\nexit 0\n");
    click("btn_detect");
    host->yes_no_answers = {true};
    w.close();
    EXPECT_EQ(closed.count(), 1);
    // The stop is recorded before the worker starts the child, and the close waits for the
    // worker: no child can be left running, nor come up later.
    EXPECT_FALSE(process_running_from(bundled_exe()));
}

TEST_F(OperationsTest, RunLogKeeps799LinesDroppingOneForEachNewOne) {
    ready();
    click("btn_clear");
    EXPECT_TRUE(log().isEmpty());
    auto* run_log = widget<app_gui::RunLog>("txt_log");
    const auto add = [&](int i) { run_log->append_lines({QString("10:00:00  entry %1").arg(i)}); };
    for (int i = 1; i <= 799; ++i)
        add(i);
    ASSERT_EQ(log().size(), 799);
    EXPECT_EQ(log().first(), "entry 1");
    add(800);
    ASSERT_EQ(log().size(), 799);
    EXPECT_EQ(log().first(), "entry 2");
    EXPECT_EQ(log().last(), "entry 800");
    add(801);
    EXPECT_EQ(log().first(), "entry 3");
    EXPECT_TRUE(run_log->isReadOnly());
}

TEST_F(OperationsTest, FloodOfOutputKeepsTheWindowResponsive) {
    ready();
    script_openocd("burst 100000\nexit 0\n");
    // A timer on the window's thread: the longest gap between its ticks is how long the
    // window could not react.
    QElapsedTimer since_tick;
    qint64 longest_gap = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout,
                     [&] { longest_gap = std::max(longest_gap, since_tick.restart()); });
    ticker.start(5);
    since_tick.start();
    click("btn_detect");
    ASSERT_TRUE(wait_idle(60s));
    ticker.stop();
    EXPECT_LT(longest_gap, RESPONSIVE_MS);
    const QStringList lines = log();
    ASSERT_EQ(lines.size(), 799);
    EXPECT_EQ(lines[lines.size() - 2], "line 99999");
    EXPECT_EQ(lines.last(), "[完成] 检测设备");
    QScrollBar* bar = widget<app_gui::RunLog>("txt_log")->verticalScrollBar();
    EXPECT_EQ(bar->value(), bar->maximum());
}

// The real OpenOCD without a probe: it fails with its own messages and status.
#ifndef _WIN32
// Runs the build host's OpenOCD, which a Windows program under Wine cannot capture.
TEST_F(OperationsTest, RealOpenOcdWithoutProbeFailsWithItsOwnMessages) {
    const fs::path exe = "/usr/bin/openocd";
    const fs::path scripts = "/usr/share/openocd/scripts";
    if (!fs::exists(exe) || !fs::is_directory(scripts))
        GTEST_SKIP() << "OpenOCD is not installed";
    ready();
    set_field("openocd", q(exe.string()));
    set_field("scripts", q(scripts.string()));
    click("btn_detect");
    ASSERT_TRUE(wait_idle(30s));
    const QStringList lines = log();
    ASSERT_GE(lines.size(), 3);
    EXPECT_TRUE(lines[lines.size() - 3].startsWith("[失败] 检测设备 (退出码 "))
        << lines[lines.size() - 3].toStdString();
    EXPECT_EQ(lines[lines.size() - 2], "原因: 未找到烧录器 (no_probe)");
    EXPECT_FALSE(lines.filter("Open On-Chip Debugger").isEmpty());
    EXPECT_FALSE(lines.filter("Error").isEmpty());
    EXPECT_EQ(widget<QLabel>("lbl_status")->text(), "状态: 检测设备 失败: 未找到烧录器");
}
#endif

// The page scripts' own lines are Corvane's: a determinate bar with the phase while they come,
// then the notes, the verdict and how long it took; never shown as OpenOCD's lines.
TEST_F(OperationsTest, PageOperationsShowTheirProgressAndNotes) {
    ready();
    set_field("firmware", q(path_text(firmware_file())));
    auto* only_changed = widget<QCheckBox>("only_changed");
    EXPECT_FALSE(only_changed->isChecked());
    only_changed->click();
    script_openocd("line @corvane progress compare 512 1024\nsleep 200\n"
                   "line @corvane progress compare 1024 1024\nwait-term 20000\nexit 0\n");
    auto* bar = widget<QProgressBar>("busy_bar");
    click("btn_flash");
    EXPECT_EQ(bar->maximum(), 0) << "measured before any progress came";
    ASSERT_TRUE(wait_until([&] {
        return bar->maximum() == 100 && bar->value() == 100 &&
               widget<QLabel>("lbl_progress")->text().startsWith("比对  100%");
    }));
    EXPECT_FALSE(widget<QLabel>("lbl_progress")->isHidden());
    click("btn_stop");
    ASSERT_TRUE(wait_idle());
    EXPECT_TRUE(widget<QLabel>("lbl_progress")->isHidden());
    EXPECT_EQ(config::load_settings(host->settings_location())["only_changed"], true);
    // The flash ran the page script: it reads its plan from a folder of its own.
    const std::vector<std::string> flash_run = openocd_runs().at(0);
    EXPECT_TRUE(std::any_of(flash_run.begin(), flash_run.end(), [](const std::string& arg) {
        return arg.find("source ") != std::string::npos &&
               arg.find("pages.tcl") != std::string::npos;
    }));
    EXPECT_TRUE(std::none_of(flash_run.begin(), flash_run.end(), [](const std::string& arg) {
        return arg.starts_with("flash write_image erase");
    }));

    const struct {
        const char* button;
        std::string script;
        QStringList tail;
    } cases[] = {
        {"btn_compare",
         "line Info : flash size = 64 KiB\nline @corvane progress compare 1024 1024\n"
         "line @corvane differ 0x08000000\nline @corvane compared 1 1\n"
         "line @corvane first_difference 0x08000003\nexit 0\n",
         {"Info : flash size = 64 KiB", "不同的页: 0x08000000", "首个不同的地址: 0x08000003",
          "[失败] 比对固件 (退出码 1)", "用时", "原因: 与固件不同 (differs)"}},
        {"btn_blank_check",
         "line @corvane progress blank_check 65536 65536\nline @corvane blank_checked 0 64\n"
         "exit 0\n",
         {"整片 Flash 为空 (0xFF)", "[完成] 查空", "用时"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        script_openocd(c.script);
        const qsizetype before = log().size();
        click(c.button);
        ASSERT_TRUE(wait_idle());
        QStringList added = log().mid(before);
        // OpenOCD's lines and Corvane's after the command.
        while (!added.isEmpty() && !added.takeFirst().startsWith("命令: ")) {
        }
        ASSERT_GE(added.size(), c.tail.size()) << added.join('\n').toStdString();
        added = added.mid(0, c.tail.size());
        ASSERT_TRUE(
            added[c.tail.indexOf("用时")].contains(QRegularExpression("^用时 \\d+\\.\\d s$")))
            << added.join('\n').toStdString();
        added[c.tail.indexOf("用时")] = "用时";
        EXPECT_EQ(added, c.tail);
        for (const QString& line : log())
            EXPECT_FALSE(line.startsWith("@corvane")) << line.toStdString();
    }
}

} // namespace
} // namespace corvane::test
