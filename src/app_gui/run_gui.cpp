#include "app_gui/app.hpp"
#include "app_gui/app_gui.hpp"
#include "app_gui/host.hpp"
#include "app_gui/theme.hpp"

#include <QApplication>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>

namespace corvane::app_gui {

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
    if (!QApplication::instance())
        own_app.emplace(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);

    theme::install();
    theme::set_appearance_mode("System");

    // A timer cannot wait longer than about 24 days; nobody smoke-tests that long.
    constexpr long long max_seconds = std::numeric_limits<int>::max() / 1000;
    const auto delay = std::chrono::milliseconds(std::clamp(auto_close, 0LL, max_seconds) * 1000);
    auto app = std::make_unique<App>(host_factory()(), delay);
    QObject::connect(app.get(), &App::closed, qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    const int status = QApplication::exec();
    app.reset();
    return status;
}

} // namespace corvane::app_gui
