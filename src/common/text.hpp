#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace corvane {

// Text is UTF-8 everywhere inside; these are the only crossings to and from paths, so
// Windows gets wide names without anyone handling code pages.
std::filesystem::path u8path(std::string_view utf8);
std::string path_text(const std::filesystem::path& p);

std::string trim(std::string_view s);
std::string ascii_lower(std::string_view s);
bool ends_with_ci(std::string_view s, std::string_view suffix);

// Splits a path's text at the extension of its last component, as users see it: the last
// dot-suffix, where a name that only begins with dots has none ("app.bin" -> "app", ".bin").
struct SplitExt {
    std::string root;
    std::string ext;
};
SplitExt split_ext(std::string_view path);

// UTF-8 checks for text from outside (child output, stored settings).
bool is_valid_utf8(std::string_view s);
// Replaces each maximal invalid subsequence with U+FFFD, as Python's "replace" decoding does.
std::string sanitize_utf8(std::string_view s);

// The system's message for an errno-style error code.
std::string system_message(int err);

#ifdef _WIN32
// The crossings to and from the wide Windows API; invalid input becomes U+FFFD.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);
// The system's message for a Windows error code (GetLastError), without its closing full stop
// and line end.
std::string windows_message(unsigned long err);
#endif

} // namespace corvane
