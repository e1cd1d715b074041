// Built only under the thread sanitizer: what its suppressions for Qt leave checked.
#include "gui_fixture.hpp"

#include <gmock/gmock.h>

#include <QCoreApplication>
#include <QTimer>

#include <filesystem>
#include <thread>

namespace corvane::test {
namespace {

// A handler of the window's, run by Qt's event loop, writes what a worker writes with nothing
// ordering the two: the race every window handler could have with a job's worker.
[[gnu::noinline]] void handler_racing_a_worker() {
    ensure_qt_app();
    int shared = 0;
    bool handled = false;
    std::thread worker([&shared] { shared = 1; });
    QTimer::singleShot(0, qApp, [&] {
        shared = 2;
        handled = true;
    });
    while (!handled)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    worker.join();
}

// The suppressions leave unchecked only the memory calls Qt's libraries make themselves, so a
// race in our own code is reported although Qt's event loop lies beneath it. The race is run
// in a second copy of this program, whose report is read here.
TEST(ThreadSanitizer, SeesARaceInAWindowHandler) {
    if (qEnvironmentVariableIsSet("CORVANE_PLANT_RACE")) {
        handler_racing_a_worker();
        return;
    }
    const RunResult r = run_program(std::filesystem::read_symlink("/proc/self/exe"),
                                    {"--gtest_filter=ThreadSanitizer.SeesARaceInAWindowHandler"},
                                    {}, {"CORVANE_PLANT_RACE=1", "QT_QPA_PLATFORM=offscreen"});
    EXPECT_THAT(r.err, testing::HasSubstr("WARNING: ThreadSanitizer: data race")) << r.err;
    EXPECT_THAT(r.err, testing::HasSubstr("handler_racing_a_worker")) << r.err;
    EXPECT_NE(r.status, 0);
}

} // namespace
} // namespace corvane::test
