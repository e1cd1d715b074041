// Built only under the thread sanitizer: what its suppressions for Qt leave checked.
#include "gui_fixture.hpp"

#include <gmock/gmock.h>

#include <QCoreApplication>
#include <QTimer>

#include <atomic>
#include <filesystem>
#include <thread>

namespace corvane::test {
namespace {

// A handler of the window's, run by Qt's event loop, writes what a worker writes with nothing
// ordering the two: the race every window handler could have with a job's worker. The two wait
// for each other only through relaxed atomics, which order nothing, so the worker is still
// running (no exit or join in between) when the handler writes. A few rounds, each with its own
// variable and worker: one report is all the test asks for, and an ordering the sanitizer sees
// in the runtime's own locks now and then hides a single round.
void race_round() {
    int shared = 0;
    std::atomic<bool> worker_wrote = false;
    std::atomic<bool> handler_wrote = false;
    std::thread worker([&] {
        shared = 1;
        worker_wrote.store(true, std::memory_order_relaxed);
        while (!handler_wrote.load(std::memory_order_relaxed))
            std::this_thread::yield();
    });
    while (!worker_wrote.load(std::memory_order_relaxed))
        std::this_thread::yield();
    QTimer::singleShot(0, qApp, [&] {
        shared = 2;
        handler_wrote.store(true, std::memory_order_relaxed);
    });
    while (!handler_wrote.load(std::memory_order_relaxed))
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    worker.join();
}

[[gnu::noinline]] void handler_racing_a_worker() {
    ensure_qt_app();
    for (int round = 0; round < 5; ++round)
        race_round();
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
