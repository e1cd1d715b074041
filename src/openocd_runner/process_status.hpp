#pragma once

namespace corvane::openocd_runner {

// Exit status given for a child ended by a signal (POSIX): 128 + the signal number, as shells
// report it. On Windows a terminated child exits with 1.
inline constexpr int SIGNAL_STATUS_BASE = 128;

// The status of a stopped job, whatever OpenOCD's own was (it may even have finished its
// script, or needed the SIGKILL that follows a SIGTERM it ignored): that of SIGTERM on POSIX,
// TerminateProcess's exit code on Windows.
#ifdef _WIN32
inline constexpr int STOPPED_STATUS = 1;
#else
inline constexpr int STOPPED_STATUS = SIGNAL_STATUS_BASE + 15; // SIGTERM
#endif

} // namespace corvane::openocd_runner
