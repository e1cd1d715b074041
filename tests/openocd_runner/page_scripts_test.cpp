#include "common/error.hpp"
#include "common/text.hpp"
#include "openocd_runner/page_lines.hpp"
#include "openocd_runner/page_scripts.hpp"
#include "openocd_runner/process.hpp"
#include "test_support.hpp"

#include <gmock/gmock.h>

#include <chrono>
#include <filesystem>

namespace corvane::openocd_runner {
namespace {

using test::read_bytes;
using test::read_text;
using testing::HasSubstr;
using testing::Not;
using Bytes = std::vector<std::uint8_t>;

constexpr std::int64_t kBase = 0x08000000;

fw_image::Image image_of(std::vector<fw_image::Segment> segments) {
    return {fw_image::ImageFormat::Hex, std::move(segments)};
}

Bytes filled(std::size_t size, std::uint8_t value) {
    return Bytes(size, value);
}

// What the page holds from `from` on, for `size` bytes.
Bytes slice(const PlannedPage& page, std::size_t from, std::size_t size) {
    return {page.data.begin() + static_cast<std::ptrdiff_t>(from),
            page.data.begin() + static_cast<std::ptrdiff_t>(from + size)};
}

TEST(PagePlan, EveryTouchedPageWithItsBytesAndTheRestErased) {
    test::TempDir dir;
    // Starts inside page 3, ends inside page 6; a second segment shares page 6 after a gap and
    // a third lies alone in page 10.
    const PagePlan plan = plan_pages(image_of({{kBase + 0x0C10, filled(0xEE0, 0x11)},
                                               {kBase + 0x1B00, filled(0x10, 0x22)},
                                               {kBase + 0x2BFE, filled(2, 0x33)}}),
                                     0x10000, dir.path());
    std::vector<std::int64_t> addresses;
    for (const PlannedPage& page : plan.pages) {
        addresses.push_back(page.address);
        EXPECT_EQ(page.data.size(), static_cast<std::size_t>(PAGE_SIZE));
    }
    EXPECT_EQ(addresses, (std::vector<std::int64_t>{kBase + 0x0C00, kBase + 0x1000, kBase + 0x1400,
                                                    kBase + 0x1800, kBase + 0x2800}));
    EXPECT_EQ(slice(plan.pages[0], 0, 0x10), filled(0x10, 0xFF));
    EXPECT_EQ(slice(plan.pages[0], 0x10, 0x3F0), filled(0x3F0, 0x11));
    EXPECT_EQ(plan.pages[1].data, filled(0x400, 0x11));
    EXPECT_EQ(plan.pages[2].data, filled(0x400, 0x11));
    EXPECT_EQ(slice(plan.pages[3], 0, 0x2F0), filled(0x2F0, 0x11));
    EXPECT_EQ(slice(plan.pages[3], 0x2F0, 0x10), filled(0x10, 0xFF));
    EXPECT_EQ(slice(plan.pages[3], 0x300, 0x10), filled(0x10, 0x22));
    EXPECT_EQ(slice(plan.pages[3], 0x310, 0xF0), filled(0xF0, 0xFF));
    EXPECT_EQ(slice(plan.pages[4], 0, 0x3FE), filled(0x3FE, 0xFF));
    EXPECT_EQ(slice(plan.pages[4], 0x3FE, 2), filled(2, 0x33));
    EXPECT_EQ(plan.bytes(), 5 * PAGE_SIZE);
    EXPECT_EQ(plan.image_end, kBase + 0x2C00);
}

// The scripts program and compare the page files, and find the first differing byte by the
// page's little-endian words.
TEST(PagePlan, WritesEachPageAndItsWordsAsReadMemoryListsThem) {
    test::TempDir dir;
    const auto folder = dir / "临时 [1] $x";
    std::filesystem::create_directories(folder);
    Bytes data = {0x04, 0x03, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA0};
    const PagePlan plan = plan_pages(image_of({{kBase + 0x400, data}}), 0x4000, folder);
    ASSERT_EQ(plan.pages.size(), 1u);
    EXPECT_EQ(read_bytes(folder / "0x08000400.bin"), plan.pages[0].data);
    const std::string tcl = read_text(folder / "pages.tcl");
    EXPECT_THAT(tcl, HasSubstr("set corvane_pages {0x08000400}\n"));
    EXPECT_THAT(tcl,
                HasSubstr("set corvane_expect(0x08000400) {0x1020304 0x0 0xa0000000 0xffffffff "));
    EXPECT_THAT(tcl, HasSubstr(" 0xffffffff}\n"));
}

TEST(PagePlan, RefusesAnImageOutsideTheFlash) {
    test::TempDir dir;
    for (const fw_image::Segment& segment :
         {fw_image::Segment{kBase + 0x3FFF, {1, 2}}, fw_image::Segment{kBase - 2, {1, 2}}})
        EXPECT_THROW(plan_pages(image_of({segment}), 0x4000, dir.path()), ArgumentError)
            << std::hex << segment.address;
}

// Whatever the folder is called, it reaches OpenOCD as one quoted word.
TEST(PageScripts, TheFolderIsOneQuotedWord) {
    test::TempDir dir;
#ifdef _WIN32
    const auto folder = dir / "a{b [exec touch F] $env(HOME)"; // no quotes in Windows names
#else
    const auto folder = dir / "a\"b [exec touch F] $env(HOME)";
#endif
    std::filesystem::create_directories(folder);
    const PagePlan plan = plan_pages(image_of({{kBase, {1, 2}}}), 0x4000, folder);
    for (const Script& script : {script_flash_changed(plan), script_compare(plan)}) {
        const auto load = std::find_if(script.begin(), script.end(), [](const std::string& c) {
            return c.starts_with("set corvane_dir ");
        });
        ASSERT_NE(load, script.end());
        EXPECT_THAT(*load, HasSubstr(tcl_quote(path_text(folder))));
        EXPECT_THAT(*load, HasSubstr("\\[exec touch F\\] \\$env(HOME)"));
    }
}

TEST(PageLineReader, TurnsTheMarkerLinesIntoFacts) {
    PageLineReader reader;
    const std::pair<std::string_view, bool> lines[] = {
        {"@corvane progress program 2048 4096\r", true},
        {"@corvane differ 0x08000400", true},
        {"@corvane differ 0x08002C00", true},
        {"@corvane first_difference 0x0800040D", true},
        {"@corvane pages 2 4", true},
        {"@corvane not_blank 0x08001400", true},
        // Not ours: OpenOCD's lines, even one that holds the marker further on.
        {"Info : @corvane differ 0x08000000", false},
        {"verified 4096 bytes in 0.1s", false},
        {"@corvanex differ 0x08000000", false},
        // Ours, but saying nothing Corvane can use: no fact changes.
        {"@corvane progress verify 5000 4096", true},
        {"@corvane differ 0x0800", true},
        {"@corvane pages 5 4", true},
        {"@corvane first_difference 08000400", true},
    };
    for (const auto& [line, ours] : lines)
        EXPECT_EQ(reader.see(line), ours) << line;
    const PageFacts& facts = reader.facts();
    EXPECT_EQ(facts.differing_pages, (std::vector<std::uint32_t>{0x08000400, 0x08002C00}));
    EXPECT_EQ(facts.first_difference, 0x0800040Du);
    EXPECT_EQ(facts.pages_written, 2);
    EXPECT_EQ(facts.pages_total, 4);
    EXPECT_EQ(facts.non_blank_pages, (std::vector<std::uint32_t>{0x08001400}));
    ASSERT_TRUE(facts.progress);
    EXPECT_EQ(facts.progress->phase, "program");
    EXPECT_EQ(facts.progress->done, 2048);
    EXPECT_EQ(facts.progress->total, 4096);
}

TEST(PageLineReader, SummariesOfCompareAndBlankCheckGiveTheTotalOnly) {
    for (std::string_view line : {"@corvane compared 1 8", "@corvane blank_checked 1 8"}) {
        PageLineReader reader;
        EXPECT_TRUE(reader.see(line));
        EXPECT_EQ(reader.facts().pages_total, 8) << line;
        EXPECT_FALSE(reader.facts().pages_written) << line;
    }
}

// The compare reads the first differing page again to name its first differing byte. A page
// that reads as expected by then names none, and the script still ends: the search stops at the
// page's last word. Run by the real OpenOCD, with the chip's reads played by a stand-in proc.
TEST(PageScripts, TheFirstDifferenceIsSoughtWithinThePageOnly) {
#ifdef _WIN32
    GTEST_SKIP() << "the installed OpenOCD is the build host's, not a Windows program";
#endif
    const std::filesystem::path openocd = "/usr/bin/openocd";
    if (!std::filesystem::exists(openocd))
        GTEST_SKIP() << "OpenOCD is not installed";
    test::TempDir dir;
    const PagePlan plan =
        plan_pages(image_of({{kBase, filled(PAGE_SIZE, 0x44)}}), 0x10000, dir.path());
    const Script compare = script_compare(plan);
    const std::string report = compare[compare.size() - 2];
    const struct {
        const char* reread;           // the words the page reads as; 0x44444444 each is expected
        const char* first_difference; // the marker's address, or none
    } cases[] = {
        {"[lrepeat 256 0x44444444]", nullptr},
        {"[lreplace [lrepeat 256 0x44444444] 3 3 0x44447744]", "0x0800000D"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reread);
        const auto r = run_captured(
            {openocd.string(), "-c",
             std::string("proc read_memory {address width count} {return ") + c.reread + "}", "-c",
             "set corvane_differ {0x08000000}; "
             "set corvane_expect(0x08000000) [lrepeat 256 0x44444444]",
             "-c", report, "-c", "shutdown"},
            std::chrono::seconds(10));
        ASSERT_TRUE(r) << "the script did not end";
        const std::string said = r->out + r->err;
        EXPECT_THAT(said, HasSubstr("@corvane compared 1 1\n"));
        if (c.first_difference)
            EXPECT_THAT(said,
                        HasSubstr(std::string("@corvane first_difference ") + c.first_difference));
        else
            EXPECT_THAT(said, Not(HasSubstr("first_difference"))) << said;
    }
}

} // namespace
} // namespace corvane::openocd_runner
