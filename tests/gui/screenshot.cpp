// Renders the main window and its dialogs to PNG files in the light and the dark appearance,
// without a display: gui_screenshot OUT_DIR (run with QT_QPA_PLATFORM=offscreen).
// The window works in a throwaway program directory with the stand-in OpenOCD as its
// bundled toolchain, so the pictures show a finished detect run.
#include "app_gui/app.hpp"
#include "app_gui/theme.hpp"
#include "common/text.hpp"
#include "test_support.hpp"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QPixmap>

#include <filesystem>
#include <iostream>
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
    void show_error(QWidget*, const QString&, const QString&) override {}
    bool ask_yes_no(QWidget*, const QString&, const QString&) override { return true; }
    std::optional<QString> open_file(QWidget*, const QString&,
                                     const QList<app_gui::FileFilter>&) override {
        return std::nullopt;
    }
    std::optional<QString> save_file(QWidget*, const QString&, const QString&, const QString&,
                                     const QList<app_gui::FileFilter>&) override {
        return std::nullopt;
    }
    std::optional<QString> choose_folder(QWidget*, const QString&) override { return std::nullopt; }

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
                     "line #0 : gd32e23x at 0x08000000, size 0x00010000, buswidth 0, chipwidth 0\n"
                     "exit 0\n");
    fs::create_directories(home / "fw");
    test::write_bytes(home / "fw/bootloader.bin", test::pattern_bytes(8192));
    test::write_bytes(home / "fw/app.bin", test::pattern_bytes(20480));

    bool ok = true;
    for (const char* mode : {"Light", "Dark"}) {
        app_gui::theme::set_appearance_mode(mode);
        const std::string suffix =
            std::string("-") + (mode == std::string("Light") ? "light" : "dark");
        app_gui::App app(std::make_shared<QuietHost>(home.path()));
        app.v("firmware").set_text(QString::fromStdString(path_text(home / "fw/app.bin")));
        app.v("base").set_text("0x08002000");
        app.v("bootloader").set_text(QString::fromStdString(path_text(home / "fw/bootloader.bin")));
        app.v("app").set_text(QString::fromStdString(path_text(home / "fw/app.bin")));
        app._suggest_merge_output();
        app.v("pad_in").set_text(QString::fromStdString(path_text(home / "fw/app.bin")));
        app.v("pad_out").set_text(QString::fromStdString(path_text(home / "fw/app_pad.bin")));
        app.show();
        settle(400);
        app._on_detect();
        settle(600);
        ok &= save(&app, out / ("main" + suffix + ".png"));

        app._on_pad();
        QDialog* pad = app._open_pad_dialog();
        settle(150);
        ok &= save(pad, out / ("pad" + suffix + ".png"));
        pad->close();

        app._on_merge();
        QDialog* merge = app._open_merge_dialog();
        settle(150);
        ok &= save(merge, out / ("merge" + suffix + ".png"));
        merge->close();

        if (mode == std::string("Light")) {
            // The flash map's warning: a bootloader that runs into the application.
            app.v("app_addr").set_text("0x08001000");
            QDialog* overlap = app._open_merge_dialog();
            settle(150);
            ok &= save(overlap, out / "merge-overlap-light.png");
            overlap->close();
            app.v("app_addr").set_text("0x08002000");
        }

        QDialog* about = app._show_about();
        settle(200);
        ok &= save(about, out / ("about" + suffix + ".png"));
        about->close();
        settle(50);
    }
    return ok ? 0 : 1;
}
