#include "openocd_runner/page_lines.hpp"

#include <charconv>

namespace corvane::openocd_runner {

namespace {

// The words of a line split at blanks.
std::vector<std::string_view> words_of(std::string_view text) {
    std::vector<std::string_view> words;
    while (!text.empty()) {
        const std::size_t start = text.find_first_not_of(' ');
        if (start == std::string_view::npos)
            break;
        text.remove_prefix(start);
        const std::size_t end = text.find(' ');
        words.push_back(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    }
    return words;
}

std::optional<std::int64_t> count_of(std::string_view word) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (ec != std::errc() || end != word.data() + word.size() || value < 0)
        return std::nullopt;
    return value;
}

std::optional<std::uint32_t> address_of(std::string_view word) {
    if (!word.starts_with("0x") || word.size() != 10)
        return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(word.data() + 2, word.data() + word.size(), value, 16);
    if (ec != std::errc() || end != word.data() + word.size())
        return std::nullopt;
    return value;
}

void note(PageFacts& facts, const std::vector<std::string_view>& w) {
    if (w.size() == 2) {
        const auto address = address_of(w[1]);
        if (!address)
            return;
        if (w[0] == "differ")
            facts.differing_pages.push_back(*address);
        else if (w[0] == "first_difference")
            facts.first_difference = address;
        else if (w[0] == "not_blank")
            facts.non_blank_pages.push_back(*address);
        return;
    }
    if (w.size() == 3) {
        const auto part = count_of(w[1]);
        const auto total = count_of(w[2]);
        if (!part || !total || *part > *total)
            return;
        if (w[0] == "pages")
            facts.pages_written = part;
        if (w[0] == "pages" || w[0] == "compared" || w[0] == "blank_checked")
            facts.pages_total = total;
        return;
    }
    if (w.size() == 4 && w[0] == "progress") {
        const auto done = count_of(w[2]);
        const auto total = count_of(w[3]);
        if (done && total && *done <= *total)
            facts.progress = Progress{std::string(w[1]), *done, *total};
    }
}

} // namespace

bool PageLineReader::see(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
        line.remove_suffix(1);
    if (!line.starts_with(PAGE_LINE_PREFIX))
        return false;
    note(facts_, words_of(line.substr(PAGE_LINE_PREFIX.size())));
    return true;
}

} // namespace corvane::openocd_runner
