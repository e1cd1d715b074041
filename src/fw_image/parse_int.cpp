#include "fw_image/parse_int.hpp"
#include "common/text.hpp"

#include <limits>

namespace corvane::fw_image {
namespace {

int digit_value(char c, int base) {
    int v = -1;
    if (c >= '0' && c <= '9')
        v = c - '0';
    else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
    return v < base ? v : -1;
}

// Digits with single underscores strictly between them; no sign.
std::optional<std::int64_t> parse_digits(std::string_view s, int base) {
    if (s.empty() || s.front() == '_' || s.back() == '_')
        return std::nullopt;
    std::int64_t value = 0;
    bool prev_underscore = false;
    for (char c : s) {
        if (c == '_') {
            if (prev_underscore)
                return std::nullopt;
            prev_underscore = true;
            continue;
        }
        prev_underscore = false;
        const int d = digit_value(c, base);
        if (d < 0 || value > (std::numeric_limits<std::int64_t>::max() - d) / base)
            return std::nullopt;
        value = value * base + d;
    }
    return value;
}

std::optional<std::int64_t> parse_number(std::string_view s) {
    if (s.starts_with("0x"))
        return parse_digits(s.substr(2), 16);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    const auto magnitude = parse_digits(s, 10);
    if (!magnitude)
        return std::nullopt;
    return negative ? -*magnitude : *magnitude;
}

} // namespace

std::optional<std::int64_t> parse_int(std::string_view text) {
    std::string s = ascii_lower(trim(text));
    if (s.empty())
        return std::nullopt;
    std::int64_t multiplier = 1;
    if (s.back() == 'k' || s.back() == 'm') {
        multiplier = s.back() == 'k' ? 1024 : 0x100000;
        s.pop_back();
        s = trim(s);
    }
    const auto number = parse_number(s);
    if (!number)
        return std::nullopt;
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    if (*number > max / multiplier || *number < -(max / multiplier))
        return std::nullopt;
    return *number * multiplier;
}

} // namespace corvane::fw_image
