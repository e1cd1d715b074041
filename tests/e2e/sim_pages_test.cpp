// The page scripts through the real OpenOCD on the simulated GD32E230, over both probes: only
// the changed pages are programmed, a comparison or a blank check changes nothing, and the
// marker lines tell what happened.
#include "openocd_runner/page_lines.hpp"
#include "openocd_runner/page_scripts.hpp"
#include "simulator.hpp"

#include <gmock/gmock.h>

#include <memory>
#include <sstream>

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using openocd_runner::PageFacts;
using openocd_runner::PageLineReader;
using openocd_runner::PagePlan;
using openocd_runner::Progress;
using openocd_runner::Script;
using testing::ElementsAre;
using testing::HasSubstr;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kBase = 0x08000000;
constexpr std::size_t kFlash = 0x10000;
constexpr std::size_t kPage = 1024;

struct PageRun {
    RunResult result;
    PageFacts facts;
    std::vector<Progress> progress; // every progress line, in order
    std::string openocd_lines;      // the lines that were not ours
};

class PageScripts : public testing::TestWithParam<Probe> {
protected:
    TempDir dir;
    OpenOcd openocd;
    std::unique_ptr<Simulator> sim;
    fs::path interface_cfg = dir / "interface.cfg";
    fs::path flash_file = dir / "sim-flash.bin";
    // The caller's temporary folder, named as users name theirs.
    fs::path plan_folder = dir / "计划 目录 [1] $x";

    void SetUp() override {
        openocd = openocd_for(GetParam());
        if (openocd.exe.empty())
            GTEST_SKIP() << "OpenOCD is not installed";
        fs::create_directories(plan_folder);
    }

    void start(const std::vector<std::string>& options = {}) {
        sim.reset();
        sim = std::make_unique<Simulator>(dir.path(), GetParam(), options);
        sim->write_interface_cfg(interface_cfg);
    }

    // The simulator reads its flash file at each connection and writes it back at the end.
    void seed(const Bytes& flash) const { write_bytes(flash_file, flash); }
    Bytes flash() const { return read_bytes(flash_file); }

    PagePlan plan(const fw_image::Image& image) const {
        return openocd_runner::plan_pages(image, kFlash, plan_folder);
    }

    // Counts the flash operations of this run only.
    PageRun run(const Script& script) const {
        sim->reset_counters();
        PageRun run{run_openocd(openocd, interface_cfg, script), {}, {}, {}};
        PageLineReader reader;
        std::istringstream lines(run.result.out + run.result.err);
        for (std::string line; std::getline(lines, line);) {
            if (!reader.see(line)) {
                run.openocd_lines += line + "\n";
                continue;
            }
            if (line.find(" progress ") != std::string::npos)
                run.progress.push_back(*reader.facts().progress);
        }
        run.facts = reader.facts();
        return run;
    }
};

fw_image::Image image_at(std::uint32_t address, Bytes data) {
    return {fw_image::ImageFormat::Bin, {{address, std::move(data)}}};
}

Bytes with(Bytes flash, std::uint32_t address, const Bytes& data) {
    std::copy(data.begin(), data.end(), flash.begin() + (address - kBase));
    return flash;
}

// Each phase's progress comes in order, never past its total, and ends at it.
void expect_progress(const std::vector<Progress>& lines,
                     const std::vector<std::pair<std::string, std::int64_t>>& phases) {
    std::vector<std::pair<std::string, std::int64_t>> seen;
    std::int64_t last = 0;
    for (const Progress& p : lines) {
        if (seen.empty() || seen.back().first != p.phase) {
            seen.emplace_back(p.phase, p.total);
            last = 0;
        }
        EXPECT_GT(p.done, last) << p.phase;
        EXPECT_LE(p.done, p.total) << p.phase;
        EXPECT_EQ(p.total, seen.back().second) << p.phase;
        last = p.done;
        if (&p == &lines.back() || (&p)[1].phase != p.phase) {
            EXPECT_EQ(p.done, p.total) << p.phase << " did not finish";
        }
    }
    std::vector<std::string> order;
    for (const auto& [phase, total] : seen)
        order.push_back(phase);
    std::vector<std::string> expected;
    for (const auto& [phase, total] : phases) {
        expected.push_back(phase);
        const auto it =
            std::find_if(seen.begin(), seen.end(), [&](const auto& s) { return s.first == phase; });
        if (it != seen.end()) {
            EXPECT_EQ(it->second, total) << phase;
        }
    }
    EXPECT_EQ(order, expected);
}

TEST_P(PageScripts, FlashingOnlyChangedPagesEndsAsANormalFlashWould) {
    // Old firmware everywhere; the new image starts mid-page and ends mid-page, so the pages it
    // covers in part must end 0xFF where it has no bytes, and the pages it misses keep theirs.
    const Bytes old = pattern_bytes(kFlash, 3);
    seed(old);
    start();
    const std::uint32_t at = kBase + 0x0C10;
    Bytes app = pattern_bytes(3 * kPage, 9);
    const PagePlan first = plan(image_at(at, app));
    Bytes expected = with(old, kBase + 0x0C00, Bytes(4 * kPage, 0xFF)); // pages 3 to 6
    expected = with(expected, at, app);

    PageRun r = run(openocd_runner::script_flash_changed(first, true, false));
    ASSERT_EQ(r.result.status, 0) << r.openocd_lines;
    EXPECT_EQ(r.facts.pages_written, 4);
    EXPECT_EQ(r.facts.pages_total, 4);
    EXPECT_EQ(sim->counters(), (FlashCounters{4, 0, 4 * kPage / 2, 0}));
    EXPECT_EQ(flash(), expected);
    expect_progress(r.progress,
                    {{"compare", 4096}, {"erase", 4096}, {"program", 4096}, {"verify", 4096}});

    // The same image again: nothing differs, nothing is erased or written.
    r = run(openocd_runner::script_flash_changed(first, true, false));
    ASSERT_EQ(r.result.status, 0) << r.openocd_lines;
    EXPECT_EQ(r.facts.pages_written, 0);
    EXPECT_TRUE(r.facts.differing_pages.empty());
    EXPECT_EQ(sim->counters(), FlashCounters{});
    expect_progress(r.progress, {{"compare", 4096}, {"verify", 4096}});
    EXPECT_EQ(flash(), expected);

    // One byte changed: exactly its page is rewritten.
    app[0x500] ^= 0x5A;
    r = run(openocd_runner::script_flash_changed(plan(image_at(at, app)), true, false));
    ASSERT_EQ(r.result.status, 0) << r.openocd_lines;
    EXPECT_THAT(r.facts.differing_pages, ElementsAre(kBase + 0x1000));
    EXPECT_EQ(r.facts.pages_written, 1);
    EXPECT_EQ(sim->counters(), (FlashCounters{1, 0, kPage / 2, 0}));
    expect_progress(r.progress,
                    {{"compare", 4096}, {"erase", 1024}, {"program", 1024}, {"verify", 4096}});
    EXPECT_EQ(flash(), with(expected, at, app));
}

TEST_P(PageScripts, AVerifyFailureAfterProgrammingIsAFailure) {
    start({"--fault-addr", "0x08000412"});
    const PageRun r = run(
        openocd_runner::script_flash_changed(plan(image_at(kBase, pattern_bytes(2 * kPage, 4)))));
    EXPECT_NE(r.result.status, 0);
    EXPECT_THAT(r.openocd_lines, HasSubstr("address 0x08000412"));
}

TEST_P(PageScripts, CompareNamesTheDifferingPagesAndTheFirstDifferentByte) {
    const Bytes app = pattern_bytes(4 * kPage, 7);
    const Bytes chip = with(Bytes(kFlash, 0xFF), kBase + 0x2000, app);
    seed(chip);
    start();
    Bytes changed = app;
    changed[0x40D] ^= 0x01; // the second page, a byte inside a word
    changed[0x40E] ^= 0x80;
    changed[0xC00] ^= 0x10; // the fourth page, its first byte
    const struct {
        Bytes image;
        std::vector<std::uint32_t> differing;
        std::optional<std::uint32_t> first;
    } cases[] = {
        {app, {}, std::nullopt},
        {changed, {kBase + 0x2400, kBase + 0x2C00}, kBase + 0x240D},
    };
    for (const auto& c : cases) {
        const PageRun r =
            run(openocd_runner::script_compare(plan(image_at(kBase + 0x2000, c.image))));
        ASSERT_EQ(r.result.status, 0) << r.openocd_lines;
        EXPECT_EQ(r.facts.differing_pages, c.differing);
        EXPECT_EQ(r.facts.first_difference, c.first);
        EXPECT_EQ(r.facts.pages_total, 4);
        EXPECT_EQ(sim->counters(), FlashCounters{});
        expect_progress(r.progress, {{"compare", 4096}});
    }
    EXPECT_EQ(flash(), chip);
}

TEST_P(PageScripts, BlankCheckNamesThePagesThatAreNotErased) {
    Bytes written(kFlash, 0xFF);
    written[0x1403] = 0xFE;     // one bit in page 5
    written[kFlash - 1] = 0x00; // the last byte of the last page
    const struct {
        Bytes flash;
        std::string size;
        std::vector<std::uint32_t> not_blank;
        std::int64_t pages;
    } cases[] = {
        {Bytes(kFlash, 0xFF), "", {}, 64},
        {written, "", {kBase + 0x1400, kBase + 0xFC00}, 64},
        {written, "0x2000", {kBase + 0x1400}, 8},
    };
    for (const auto& c : cases) {
        seed(c.flash);
        start();
        const PageRun r = run(openocd_runner::script_blank_check(c.size));
        ASSERT_EQ(r.result.status, 0) << r.openocd_lines;
        EXPECT_EQ(r.facts.non_blank_pages, c.not_blank) << c.size;
        EXPECT_EQ(r.facts.pages_total, c.pages);
        EXPECT_EQ(sim->counters(), FlashCounters{});
        expect_progress(r.progress, {{"blank_check", c.pages * 1024}});
        EXPECT_EQ(flash(), c.flash);
    }
}

// Another chip is refused before the first flash command: its flash stays as it was.
TEST_P(PageScripts, AnotherChipIsLeftAlone) {
    const Bytes old = pattern_bytes(kFlash, 11);
    seed(old);
    start({"--device-id", "0x440"});
    const PagePlan p = plan(image_at(kBase, pattern_bytes(2 * kPage, 5)));
    for (const Script& script :
         {openocd_runner::script_flash_changed(p), openocd_runner::script_compare(p),
          openocd_runner::script_blank_check("")}) {
        const PageRun r = run(script);
        EXPECT_NE(r.result.status, 0);
        EXPECT_THAT(r.openocd_lines, HasSubstr("not a GD32E23x (device id 0x00000440)"));
        EXPECT_TRUE(r.progress.empty()) << r.openocd_lines;
        EXPECT_EQ(sim->counters(), FlashCounters{});
    }
    EXPECT_EQ(flash(), old);
}

INSTANTIATE_TEST_SUITE_P(Probes, PageScripts,
                         testing::Values(Probe::JtagBitbang, Probe::SwdCmsisDap),
                         [](const testing::TestParamInfo<Probe>& probe) {
                             return probe_name(probe.param);
                         });

} // namespace
} // namespace corvane::test
