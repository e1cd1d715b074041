#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::openocd_runner {

// The lines the page scripts print for Corvane, one fact each, never an OpenOCD line:
//
//   @corvane progress PHASE DONE TOTAL   after each block; PHASE is compare, erase, program,
//                                        verify or blank_check; DONE and TOTAL in bytes
//   @corvane differ ADDRESS              a page that differs from the plan
//   @corvane first_difference ADDRESS    the first differing byte (compare)
//   @corvane compared DIFFERING TOTAL    pages (compare)
//   @corvane pages WRITTEN TOTAL         pages programmed of the plan's (flash only changed)
//   @corvane not_blank ADDRESS           a page that does not read 0xFF throughout
//   @corvane blank_checked NOT_BLANK TOTAL  pages (blank check)
//
// ADDRESS is 0x and eight hexadecimal digits; the counts are decimal.
inline constexpr std::string_view PAGE_LINE_PREFIX = "@corvane ";

struct Progress {
    std::string phase;
    std::int64_t done = 0;
    std::int64_t total = 0;
};

struct PageFacts {
    std::optional<std::int64_t> pages_written;
    std::optional<std::int64_t> pages_total;
    std::vector<std::uint32_t> differing_pages;
    std::optional<std::uint32_t> first_difference;
    std::vector<std::uint32_t> non_blank_pages;
    std::optional<Progress> progress; // the latest
};

// Gathers the facts of one run's marker lines.
class PageLineReader {
public:
    // Whether the line is one of the page scripts' own (Corvane's, not OpenOCD's to show); a
    // marker line that says nothing Corvane understands is still one of them.
    bool see(std::string_view line);
    const PageFacts& facts() const { return facts_; }

private:
    PageFacts facts_;
};

} // namespace corvane::openocd_runner
