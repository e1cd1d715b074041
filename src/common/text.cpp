#include "common/text.hpp"

#include <cstring>

namespace corvane {

std::filesystem::path u8path(std::string_view utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string path_text(const std::filesystem::path& p) {
    const std::u8string u = p.u8string();
    return std::string(u.begin(), u.end());
}

namespace {
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
} // namespace

std::string trim(std::string_view s) {
    while (!s.empty() && is_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_space(s.back()))
        s.remove_suffix(1);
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

std::string system_message(int err) {
    return std::strerror(err);
}

} // namespace corvane
