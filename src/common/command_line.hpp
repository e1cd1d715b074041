#pragma once

#include <string>
#include <vector>

namespace corvane {

// One line for the argument list, quoted by the Microsoft C runtime's rules: the child's
// command line on Windows.
std::string windows_command_line(const std::vector<std::string>& args);
// The same for a POSIX shell: pasted into one, it runs exactly this list and nothing else.
std::string posix_shell_line(const std::vector<std::string>& args);
// The line users see (and paste) for the platform's shell.
std::string display_cmd(const std::vector<std::string>& args);

} // namespace corvane
