#include "app_gui/app.hpp"
#include "app_gui/app_gui.hpp"
#include "app_gui/host.hpp"
#include "app_gui/theme.hpp"
#include "app_gui/widget_helpers.hpp"
#include "common/crash_log.hpp"
#include "common/text.hpp"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace corvane::app_gui {

namespace {

// Qt ends the process itself after a fatal message (no platform plugin, no display to connect
// to); no exception reaches the crash guard then. The handler writes the crash log in its
// place, with the messages that led up to it, and ends with the guard's status.
struct FatalLog {
    std::filesystem::path dir;
    std::deque<std::string> recent; // Qt explains a fatal failure in the warnings before it
    QtMessageHandler previous = nullptr;
};

FatalLog& fatal_log() {
    static FatalLog log;
    return log;
}

void on_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    FatalLog& log = fatal_log();
    if (type != QtFatalMsg) {
        if (log.previous)
            log.previous(type, context, message);
        else
            std::cerr << qFormatLogMessage(type, context, message).toStdString() << std::endl;
        log.recent.push_back(message.toStdString());
        if (log.recent.size() > 8)
            log.recent.pop_front();
        return;
    }
    std::string report = "Qt fatal error: " + message.toStdString();
    for (const std::string& line : log.recent)
        report += "\n  " + line;
    write_crash_log(log.dir, report);
    std::cerr << report << std::endl;
    std::_Exit(1);
}

// Where Qt can be asked before it starts: on X11 and Wayland systems a window needs a display.
void check_display() {
#if !defined(_WIN32) && !defined(__APPLE__)
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        throw std::runtime_error(
            "没有可用的图形显示 (DISPLAY 与 WAYLAND_DISPLAY 均未设置), 无法打开窗口; "
            "命令行用法见 --help");
#endif
}

} // namespace

QTranslator* load_qt_translations(const std::filesystem::path& program_dir) {
    const QLocale chinese(QLocale::Chinese, QLocale::China);
    // The release ships its own copy beside the executable; elsewhere Qt's installation has it
    // (Debian: qt6-translations-l10n).
    const QString beside = q(path_text(program_dir / "translations"));
    for (const QString& dir : {beside, QLibraryInfo::path(QLibraryInfo::TranslationsPath)}) {
        auto* translator = new QTranslator(QCoreApplication::instance());
        if (translator->load(chinese, "qtbase", "_", dir) &&
            QCoreApplication::installTranslator(translator))
            return translator;
        delete translator;
    }
    return nullptr;
}

int run_gui(long long auto_close) {
    // The window takes no options of Qt's own: the command line has been parsed already.
    static int argc = 1;
    static char name[] = "corvane";
    static char* argv[] = {name, nullptr};
    std::optional<QApplication> own_app;
#ifdef _WIN32
    // Qt 6.4 gives a Windows program in dark mode a dark palette only when the platform is asked
    // for it; "System" reads its appearance from that palette.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "windows:darkmode=2");
#endif
    std::shared_ptr<Host> host = host_factory()();
    if (!QApplication::instance()) {
        check_display();
        fatal_log().dir = host->program_dir();
        fatal_log().previous = qInstallMessageHandler(on_qt_message);
        own_app.emplace(argc, argv);
        load_qt_translations(host->program_dir());
    }
    QApplication::setQuitOnLastWindowClosed(false);

    theme::install();
    theme::set_appearance_mode("System");

    // A timer cannot wait longer than about 24 days; nobody smoke-tests that long.
    constexpr long long max_seconds = std::numeric_limits<int>::max() / 1000;
    const auto delay = std::chrono::milliseconds(std::clamp(auto_close, 0LL, max_seconds) * 1000);
    auto app = std::make_unique<App>(std::move(host), delay);
    QObject::connect(app.get(), &App::closed, qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    const int status = QApplication::exec();
    app.reset();
    return status;
}

} // namespace corvane::app_gui
