// Renders the main window and its dialogs to PNG files in the light and the dark appearance,
// without a display: gui_screenshot OUT_DIR (run with QT_QPA_PLATFORM=offscreen).
// The window works in a throwaway program directory with the stand-in OpenOCD as its
// bundled toolchain, so the pictures show a finished detect run.
#include "app_gui/app.hpp"
#include "app_gui/production_panel.hpp"
#include "app_gui/theme.hpp"
#include "common/text.hpp"
#include "test_support.hpp"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>

#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace corvane;

class QuietHost : public app_gui::Host {
public:
    explicit QuietHost(fs::path dir) : dir_(std::move(dir)) {}
    config::Location settings_location() override { return {dir_, "SHOT"}; }
    openocd_runner::ToolchainEnv toolchain_env() override {
        openocd_runner::ToolchainEnv env;
        env.base_dir = dir_;
        env.search_path = "";
        return env;
    }
    fs::path program_dir() override { return dir_; }
    probes::Listing list_probes() override { return {}; }
    void show_error(QWidget*, const QString&, const QString&) override {}
    bool ask_yes_no(QWidget*, const QString&, const QString&, bool) override { return true; }
    void update_question(const QString&) override {}
    std::optional<QString> open_file(QWidget*, const QString&, const QList<app_gui::FileFilter>&,
                                     const QString&) override {
        return std::nullopt;
    }
    std::optional<QString> save_file(QWidget*, const QString&, const QString&, const QString&,
                                     const QList<app_gui::FileFilter>&) override {
        return std::nullopt;
    }
    std::optional<QString> choose_folder(QWidget*, const QString&, const QString&) override {
        return std::nullopt;
    }

private:
    fs::path dir_;
};

void settle(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

template <class T> T* child(QWidget* in, const char* name) {
    T* w = in->findChild<T*>(name);
    if (!w)
        throw std::runtime_error(std::string("no widget named ") + name);
    return w;
}

void click(QWidget* in, const char* button) {
    child<QPushButton>(in, button)->click();
}

// The window a button of the top bar opens.
QDialog* open(QWidget* app, const char* button, const char* dialog) {
    click(app, button);
    const QList<QDialog*> open = app->findChildren<QDialog*>(dialog);
    if (open.isEmpty())
        throw std::runtime_error(std::string(button) + " opened no window");
    return open.last();
}

// As the user's typing does.
void edit(QWidget* in, const char* name, const QString& text) {
    auto* e = child<QLineEdit>(in, name);
    e->setText(text);
    Q_EMIT e->textEdited(text);
}

bool save(QWidget* w, const fs::path& file) {
    const bool ok = w->grab().save(QString::fromStdString(path_text(file)));
    std::cout << (ok ? "wrote " : "FAILED ") << path_text(file) << "\n";
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication qt(argc, argv);
    const fs::path out = argc > 1 ? fs::absolute(argv[1]) : fs::absolute("screenshots");
    fs::create_directories(out);

    test::TempDir home;
    const fs::path bin = home / "toolchain/openocd/bin";
    fs::create_directories(bin);
    fs::create_directories(home / "toolchain/openocd/openocd/scripts");
    fs::copy_file(CORVANE_STANDIN, bin / "openocd.exe");
    test::write_text(bin / "standin.txt",
                     "line Open On-Chip Debugger 0.12.0 (stand-in)\n"
                     "line Info : CMSIS-DAP: SWD supported\n"
                     "line Info : CMSIS-DAP: FW Version = 0254\n"
                     "line Info : clock speed 4000 kHz\n"
                     "line Info : SWD DPIDR 0x0bf11477\n"
                     "line Info : [gd32e23x.cpu] Cortex-M23 r1p0 processor detected\n"
                     "line device id = 0x19090410\n"
                     "line #0 : gd32e23x at 0x08000000, size 0x00010000, buswidth 0, chipwidth 0\n"
                     "line flash size = 64 KiB\n"
                     "line read protection: off\n"
                     "line Warn : DEPRECATED! use 'adapter serial' not 'cmsis_dap_serial'; the "
                     "old command will be removed in a future release of OpenOCD\n"
                     "exit 0\n");
    fs::create_directories(home / "fw");
    test::write_bytes(home / "fw/bootloader.bin", test::pattern_bytes(8192));
    test::write_bytes(home / "fw/app.bin", test::pattern_bytes(20480));

    const auto fw = [&](const char* name) { return path_text(home / "fw" / name); };
    config::Settings fields = config::DEFAULTS();
    fields["firmware"] = fw("app.bin");
    fields["base"] = "0x08002000";
    fields["bootloader"] = fw("bootloader.bin");
    fields["app"] = fw("app.bin");
    fields["merge_out"] = fw("app_BL.bin");
    fields["pad_in"] = fw("app.bin");
    fields["pad_out"] = fw("app_pad.bin");
    fields["production_image"] = fw("app.bin");
    fields["serial_start"] = "1000";

    // With a name, only the main window as it opens on this screen (see scripts/screenshot.sh).
    const std::string only_main = argc > 2 ? argv[2] : "";
    bool ok = true;
    for (const char* mode : {"Light", "Dark"}) {
        app_gui::theme::set_appearance_mode(mode);
        const std::string suffix =
            std::string("-") + (mode == std::string("Light") ? "light" : "dark");
        const auto host = std::make_shared<QuietHost>(home.path());
        fields["appearance"] = mode; // the window opens in the appearance it was left in
        config::save_settings(fields, host->settings_location());
        app_gui::App app(host);
        app.show();
        settle(400);
        click(&app, "btn_detect");
        settle(600);
        if (!only_main.empty()) {
            const QRect screen = app.screen()->availableGeometry();
            std::cout << only_main << ": screen " << screen.width() << "x" << screen.height()
                      << ", window " << app.width() << "x" << app.height() << "\n";
            ok &= save(&app, out / (only_main + suffix + ".png"));
            continue;
        }
        ok &= save(&app, out / ("main" + suffix + ".png"));

        // A blank check under way, its bar measured, on a small screen.
        const fs::path script = bin / "standin.txt";
        const std::string detect_script = test::read_text(script);
        test::write_text(script, "line @corvane progress blank_check 28672 65536\nsleep 5000\n"
                                 "exit 0\n");
        const QSize before = app.size();
        app.resize(1024, 640);
        click(&app, "btn_blank_check");
        settle(600);
        ok &= save(&app, out / ("main-progress-1024x640" + suffix + ".png"));
        click(&app, "btn_stop");
        settle(400);
        app.resize(before);
        test::write_text(script, detect_script);

        if (mode == std::string("Light")) {
            // The chip card asking for the power cycle after the protection was removed.
            test::write_text(script, "line stm32x unlocked.\nexit 0\n");
            click(&app, "btn_unlock");
            settle(600);
            ok &= save(&app, out / "main-unlocked-light.png");
            test::write_text(script, detect_script);
        }

        QDialog* pad = open(&app, "btn_pad", "pad_dialog");
        click(pad, "btn_do_pad");
        settle(150);
        ok &= save(pad, out / ("pad" + suffix + ".png"));
        pad->close();

        QDialog* merge = open(&app, "btn_merge", "merge_dialog");
        click(merge, "btn_do_merge");
        settle(150);
        ok &= save(merge, out / ("merge" + suffix + ".png"));
        if (mode == std::string("Light")) {
            // The flash map's warning: a bootloader that runs into the application.
            edit(merge, "app_addr", "0x08001000");
            settle(150);
            ok &= save(merge, out / "merge-overlap-light.png");
            edit(merge, "app_addr", "0x08002000");
        }
        merge->close();

        QDialog* about = open(&app, "btn_about", "about_dialog");
        settle(200);
        ok &= save(about, out / ("about" + suffix + ".png"));
        about->close();
        settle(50);

        // The production station during a run, as its loop shows it: the light picture ends
        // on a pass, the dark one on a failure.
        click(&app, "seg_production");
        auto* panel = child<app_gui::ProductionPanel>(&app, "production_panel");
        panel->set_running(true);
        const bool light = mode == std::string("Light");
        const app_gui::BoardRow rows[] = {
            {1, "20:31:05", "3A0F21C4 5D1E0033 11223344", "1000", true, "", "", 6.2},
            {2, "20:31:19", "3A0F21C4 5D1E0034 11223344", "1001", true, "", "", 6.1},
            {3, "20:31:40", "3A0F21C4 5D1E0035 11223344", "", false, "verify_failed",
             "校验失败: 0x08001000 处数据不一致", 7.9},
            {4, "20:31:58", "3A0F21C4 5D1E0036 11223344", "1002", light, light ? "" : "no_target",
             light ? "" : "未检测到芯片", 6.3}};
        for (const auto& row : rows) {
            panel->show_board_started(row.index, row.unique_id);
            panel->show_board_result(row);
        }
        settle(150);
        ok &= save(&app, out / ("production" + suffix + ".png"));
        const QSize was = app.size();
        app.resize(1024, 640);
        settle(150);
        ok &= save(&app, out / ("production-1024x640" + suffix + ".png"));
        app.resize(was);
        panel->set_running(false);
        click(&app, "seg_single");
        settle(50);
    }
    return ok ? 0 : 1;
}
