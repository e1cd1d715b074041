#include "flash_gui/stop_signals.hpp"

#include <csignal>
#include <iterator>

#ifdef _WIN32
#include <windows.h>
#endif

namespace corvane::flash_gui {

namespace {

volatile std::sig_atomic_t first_signal = 0;

void note(int signal) {
    if (first_signal == 0)
        first_signal = signal;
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

StopSignals::StopSignals() {
    first_signal = 0;
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

StopSignals::~StopSignals() {
    SetConsoleCtrlHandler(on_console_event, FALSE);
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

StopSignals::StopSignals() {
    first_signal = 0;
    for (std::size_t i = 0; i < std::size(STOP_SIGNALS); ++i)
        install(STOP_SIGNALS[i], note, &previous[i]);
}

StopSignals::~StopSignals() {
    for (std::size_t i = 0; i < std::size(STOP_SIGNALS); ++i)
        sigaction(STOP_SIGNALS[i], &previous[i], nullptr);
}

#endif

int StopSignals::received() const {
    return first_signal;
}

} // namespace corvane::flash_gui
