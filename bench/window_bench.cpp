// The window under a flood: 100 000 OpenOCD lines through the log queue into the run log, timed
// from the button press until the run's end is logged, with the longest time the window's
// thread spent on any one event; and the window's resident memory once it is up and idle.
// Prints one JSON object.
#include "app_gui/app.hpp"
#include "app_gui/host.hpp"
#include "app_gui/run_log.hpp"

#include <QApplication>
#include <QPushButton>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Times every event the window's thread handles: the longest one is how long the window was
// unresponsive at a stretch.
class TimedApplication : public QApplication {
public:
    using QApplication::QApplication;
    double longest_ms = 0;

    bool notify(QObject* receiver, QEvent* event) override {
        const auto start = Clock::now();
        const bool handled = QApplication::notify(receiver, event);
        longest_ms = std::max(
            longest_ms, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        return handled;
    }
};

class BenchHost : public corvane::app_gui::DesktopHost {
public:
    explicit BenchHost(fs::path dir) : dir_(std::move(dir)) {}
    corvane::config::Location settings_location() override { return {dir_, "bench"}; }
    corvane::openocd_runner::ToolchainEnv toolchain_env() override { return {dir_, "", ""}; }
    fs::path program_dir() override { return dir_; }

private:
    fs::path dir_;
};

double rss_mb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:"))
            return std::stod(line.substr(6)) / 1024.0;
    return -1;
}

void run_for(std::chrono::milliseconds time) {
    const auto end = Clock::now() + time;
    while (Clock::now() < end) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace

int main(int argc, char** argv) {
    const fs::path dir = fs::temp_directory_path() / "corvane-window-bench";
    fs::remove_all(dir);
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "scripts");
    fs::copy_file(CORVANE_STANDIN, dir / "bin/openocd");
    std::ofstream(dir / "bin/standin.txt") << "burst 100000\nexit 0\n";

    TimedApplication qapp(argc, argv);
    const auto host = std::make_shared<BenchHost>(dir);
    corvane::config::Settings settings = corvane::config::DEFAULTS();
    settings["openocd"] = (dir / "bin/openocd").string();
    settings["scripts"] = (dir / "scripts").string();
    corvane::config::save_settings(settings, host->settings_location());
    corvane::app_gui::App app(host);
    run_for(std::chrono::milliseconds(600)); // shown at 120 ms, version queried at 300 ms
    const double idle_rss = rss_mb();

    auto* run_log = app.findChild<corvane::app_gui::RunLog*>("txt_log");
    auto* stop = app.findChild<QPushButton*>("btn_stop");
    qapp.longest_ms = 0;
    const auto start = Clock::now();
    app.findChild<QPushButton*>("btn_detect")->click();
    while (stop->isEnabled() || run_log->lines().isEmpty() ||
           !run_log->lines().last().contains(QStringLiteral("[完成]")))
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    const double shown_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

    std::printf("{\"all_shown_ms\": %.1f, \"longest_poll_ms\": %.1f, \"idle_rss_mb\": %.1f}\n",
                shown_ms, qapp.longest_ms, idle_rss);
    app.close();
    fs::remove_all(dir);
    return 0;
}
