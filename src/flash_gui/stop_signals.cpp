#include "flash_gui/stop_signals.hpp"

#include <atomic>
#include <csignal>
#include <iterator>

#ifdef _WIN32
#include <windows.h>
#endif

namespace corvane::flash_gui {

namespace {

// Where the handlers put a request; StopSource::request only stores into a lock-free atomic,
// which a handler may do.
std::atomic<engine::StopSource*> stop_target{nullptr};

void note(int signal) {
    if (engine::StopSource* const stop = stop_target.load())
        stop->request(signal);
}

} // namespace

#ifdef _WIN32

namespace {

// A closed console window or a logoff ends the process whatever the handler says; the job
// object that holds OpenOCD ends it with us.
BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    note(SIGINT);
    return TRUE;
}

} // namespace

StopSignals::StopSignals(engine::StopSource& stop) {
    stop_target = &stop;
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

StopSignals::~StopSignals() {
    SetConsoleCtrlHandler(on_console_event, FALSE);
    stop_target = nullptr;
}

#else

namespace {

constexpr int STOP_SIGNALS[] = {SIGINT, SIGHUP, SIGTERM};
struct sigaction previous[sizeof STOP_SIGNALS / sizeof STOP_SIGNALS[0]];

void install(int signal, void (*handler)(int), struct sigaction* old) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, old);
}

} // namespace

StopSignals::StopSignals(engine::StopSource& stop) {
    stop_target = &stop;
    for (std::size_t i = 0; i < std::size(STOP_SIGNALS); ++i)
        install(STOP_SIGNALS[i], note, &previous[i]);
}

StopSignals::~StopSignals() {
    for (std::size_t i = 0; i < std::size(STOP_SIGNALS); ++i)
        sigaction(STOP_SIGNALS[i], &previous[i], nullptr);
    stop_target = nullptr;
}

#endif

} // namespace corvane::flash_gui
