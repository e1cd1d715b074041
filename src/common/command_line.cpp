#include "common/command_line.hpp"

#include <algorithm>
#include <string_view>

namespace corvane {

namespace {

// One argument as the Microsoft C runtime splits it back: quotes escaped with the backslashes
// before them doubled, and backslashes before a closing quote doubled.
std::string quote_argument(const std::string& arg) {
    const bool enclose = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
    std::string out = enclose ? "\"" : "";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(backslashes * 2 + 1, '\\');
            out += '"';
        } else {
            out.append(backslashes, '\\');
            out += c;
        }
        backslashes = 0;
    }
    out.append(enclose ? backslashes * 2 : backslashes, '\\');
    return enclose ? out + "\"" : out;
}

// The arguments, each quoted as the reader of the line wants, separated by blanks.
template <class Quote> std::string join_quoted(const std::vector<std::string>& args, Quote quote) {
    std::string line;
    for (const std::string& arg : args) {
        if (!line.empty())
            line += ' ';
        line += quote(arg);
    }
    return line;
}

} // namespace

std::string windows_command_line(const std::vector<std::string>& args) {
    return join_quoted(args, quote_argument);
}

namespace {

bool shell_safe(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}

// Single quotes stop every expansion of a POSIX shell; a single quote itself is closed,
// escaped and reopened.
std::string shell_quote(const std::string& arg) {
    if (!arg.empty() && std::all_of(arg.begin(), arg.end(), shell_safe))
        return arg;
    std::string out = "'";
    for (char c : arg)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

} // namespace

std::string posix_shell_line(const std::vector<std::string>& args) {
    return join_quoted(args, shell_quote);
}

std::string display_cmd(const std::vector<std::string>& args) {
#ifdef _WIN32
    return windows_command_line(args);
#else
    return posix_shell_line(args);
#endif
}

} // namespace corvane
