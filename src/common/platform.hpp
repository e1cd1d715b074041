#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// What the fix for a probe the system would not open depends on: rights (a udev rule) on Linux,
// the driver (WinUSB) on Windows.
enum class HostSystem { linux_like, windows };
#ifdef _WIN32
inline constexpr HostSystem HOST_SYSTEM = HostSystem::windows;
#else
inline constexpr HostSystem HOST_SYSTEM = HostSystem::linux_like;
#endif

// The directory holding the running executable: settings, the crash log and the bundled
// toolchain live beside it.
std::filesystem::path program_dir();

// The computer's host name, UTF-8; empty when the system cannot tell.
std::string host_name();

// The program's arguments as UTF-8, without the program name. On Windows they are read from
// the wide command line, since argv there is in the ANSI code page and loses Chinese names.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// A file name that a program reading its arguments in the ANSI code page (OpenOCD on Windows)
// receives intact. Where the name has characters that code page lacks, its existing part is
// given by its short (8.3) form, whose characters it has; the name stays as it is elsewhere,
// where the volume keeps no short names, or when nothing of it exists yet.
std::string ansi_safe_path(std::string_view utf8_path);

// Lets the console show UTF-8 output on Windows; nothing elsewhere. With an operation to run
// (any argument), a GUI-subsystem build borrows the console it was started from.
void prepare_console(bool operation);

// Whether stderr is a terminal (on Windows a console) that a line rewriting itself with \r suits;
// false when it goes to a file or a pipe.
bool stderr_is_terminal();

} // namespace corvane
