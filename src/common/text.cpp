#include "common/text.hpp"

#include <cstring>

#ifdef _WIN32
#include <windows.h>
#endif

namespace corvane {

std::filesystem::path u8path(std::string_view utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string path_text(const std::filesystem::path& p) {
    const std::u8string u = p.u8string();
    return std::string(u.begin(), u.end());
}

namespace {

// Length of the blank at the start (or, with at_end, at the end) of s, 0 when there is none:
// ASCII white space and the Unicode spaces that input methods and copied text bring (the
// no-break space, the ideographic space of a Chinese input method, ...), as Python's strip().
std::size_t blank_length(std::string_view s, bool at_end) {
    static constexpr std::string_view ascii = " \t\n\v\f\r\x1c\x1d\x1e\x1f";
    if (s.empty())
        return 0;
    if (ascii.find(at_end ? s.back() : s.front()) != std::string_view::npos)
        return 1;
    static constexpr std::string_view unicode[] = {"\u0085", "\u00A0", "\u1680", "\u2000", "\u2001",
                                                   "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
                                                   "\u2007", "\u2008", "\u2009", "\u200A", "\u2028",
                                                   "\u2029", "\u202F", "\u205F", "\u3000"};
    for (std::string_view blank : unicode)
        if (at_end ? s.ends_with(blank) : s.starts_with(blank))
            return blank.size();
    return 0;
}

} // namespace

std::string trim(std::string_view s) {
    while (const std::size_t n = blank_length(s, false))
        s.remove_prefix(n);
    while (const std::size_t n = blank_length(s, true))
        s.remove_suffix(n);
    return std::string(s);
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool ends_with_ci(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() &&
           ascii_lower(s.substr(s.size() - suffix.size())) == ascii_lower(suffix);
}

SplitExt split_ext(std::string_view path) {
#ifdef _WIN32
    const std::size_t sep = path.find_last_of("/\\:");
#else
    const std::size_t sep = path.find_last_of('/');
#endif
    const std::size_t name_start = sep == std::string_view::npos ? 0 : sep + 1;
    const std::size_t dot = path.find_last_of('.');
    if (dot == std::string_view::npos || dot < name_start)
        return {std::string(path), ""};
    const std::string_view name_before_dot = path.substr(name_start, dot - name_start);
    if (name_before_dot.find_first_not_of('.') == std::string_view::npos)
        return {std::string(path), ""};
    return {std::string(path.substr(0, dot)), std::string(path.substr(dot))};
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or the length of the maximal invalid prefix
// (at least 1) negated.
int utf8_sequence(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80)
        return 1;
    int len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF)
        len = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        lo = b0 == 0xE0 ? 0xA0 : 0x80;
        hi = b0 == 0xED ? 0x9F : 0xBF;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        lo = b0 == 0xF0 ? 0x90 : 0x80;
        hi = b0 == 0xF4 ? 0x8F : 0xBF;
    } else
        return -1;
    for (int k = 1; k < len; ++k) {
        if (i + k >= s.size())
            return -k;
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF))
            return -k;
    }
    return len;
}

} // namespace

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const int n = utf8_sequence(s, i);
        if (n < 0)
            return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

std::string sanitize_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const int n = utf8_sequence(s, i);
        if (n > 0) {
            out.append(s.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
        } else {
            out += "\xEF\xBF\xBD";
            i += static_cast<std::size_t>(-n);
        }
    }
    return out;
}

std::string system_message(int err) {
    return std::strerror(err);
}

#ifdef _WIN32

std::wstring widen(std::string_view utf8) {
    if (utf8.empty())
        return {};
    // Without MB_ERR_INVALID_CHARS each invalid sequence turns into U+FFFD instead of failing.
    const int size = static_cast<int>(utf8.size());
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), n);
    return out;
}

std::string narrow(std::wstring_view wide) {
    if (wide.empty())
        return {};
    const int size = static_cast<int>(wide.size());
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, out.data(), n, nullptr, nullptr);
    return out;
}

std::string windows_message(unsigned long err) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, err, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message = n ? trim(narrow(std::wstring_view(text, n))) : std::string();
    LocalFree(text);
    // Without the closing full stop, so it reads like strerror's text when a name follows it.
    for (std::string_view stop : {".", "\u3002"})
        if (message.ends_with(stop))
            message.resize(message.size() - stop.size());
    return message.empty() ? "Windows error " + std::to_string(err) : message;
}

#endif

} // namespace corvane
