// Programming only the changed pages, comparing and blank checking through corvane itself, with
// the real OpenOCD on the simulated GD32E230 over both probes: what reaches the chip (the
// simulator counts its erases), what the user reads and what scripts parse.
#include "cli_fixture.hpp"
#include "common/text.hpp"
#include "simulator.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <map>
#include <sstream>

#ifndef _WIN32
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;
using Bytes = std::vector<std::uint8_t>;
using Args = std::vector<std::string>;
using Json = nlohmann::json;

constexpr std::size_t kFlash = 0x10000;
constexpr std::size_t kPage = 1024;

class ChangedPages : public CliTest, public testing::WithParamInterface<Probe> {
protected:
    std::unique_ptr<Simulator> sim;
    OpenOcd openocd;
    fs::path interface_cfg = at("sim-interface.cfg");

    void SetUp() override {
        openocd = openocd_for(GetParam());
        if (openocd.exe.empty())
            GTEST_SKIP() << "OpenOCD is not installed";
        sim = std::make_unique<Simulator>(home.path(), GetParam(), Args{"--flash-kib", "64"});
        sim->write_interface_cfg(interface_cfg);
    }

    // Counts the flash operations of this run only.
    RunResult corvane(Args args) const {
        args.insert(args.end(),
                    {"--openocd", openocd.exe.string(), "--scripts", openocd.scripts.string(),
                     "--interface", path_text(interface_cfg)});
        sim->reset_counters();
        return run(args);
    }

    Bytes chip() const {
        const RunResult r = corvane({"--read", "dump.bin", "--flash-size", "0x10000"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return read_bytes(at("dump.bin"));
    }
};

// The result event: the last line of a --json run.
Json result_of(const RunResult& r) {
    const std::size_t start = r.out.rfind('\n', r.out.size() - 2);
    return Json::parse(r.out.substr(start == std::string::npos ? 0 : start + 1));
}

std::vector<Json> events_of(const RunResult& r) {
    std::vector<Json> events;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        events.push_back(Json::parse(line));
    return events;
}

// Old firmware where a page changes: the unchanged pages are never erased or written again, and
// the flash ends as a normal flash leaves it (0xFF after the image in its last page).
TEST_P(ChangedPages, OnlyTheChangedPagesAreProgrammed) {
    Bytes app = pattern_bytes(8 * kPage - 100, 3);
    write_bytes(at("app.bin"), app);
    Bytes expected(kFlash, 0xFF);
    const auto place = [&] { std::copy(app.begin(), app.end(), expected.begin()); };
    place();

    RunResult r = corvane({"--flash", "app.bin", "--only-changed"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("写入 8/8 页, 0 页未变\n[完成] 烧录固件"));
    EXPECT_EQ(sim->counters().page_erases, 8u);
    EXPECT_THAT(r.out, Not(HasSubstr("\n@corvane"))) << "a marker line was shown as OpenOCD's";

    r = corvane({"--flash", "app.bin", "--only-changed"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("写入 0/8 页, 8 页未变"));
    EXPECT_EQ(sim->counters().page_erases, 0u);
    EXPECT_EQ(sim->counters().half_words, 0u);

    app[5 * kPage + 17] ^= 0x5A;
    write_bytes(at("app.bin"), app);
    place();
    r = corvane({"--flash", "app.bin", "--only-changed", "--json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const Json result = result_of(r);
    EXPECT_EQ(result["pages_written"], 1);
    EXPECT_EQ(result["pages_total"], 8);
    EXPECT_EQ(sim->counters().page_erases, 1u);
    EXPECT_EQ(sim->counters().mass_erases, 0u);
    EXPECT_EQ(chip(), expected);
}

// A compare and a blank check change nothing and judge what they find: status 1 with its cause
// when the chip is not what was asked, the pages named in the text and in JSON.
TEST_P(ChangedPages, CompareAndBlankCheckJudgeTheChip) {
    Bytes app = pattern_bytes(3 * kPage, 9);
    write_bytes(at("app.bin"), app);
    app[2 * kPage + 5] ^= 0xFF;
    write_bytes(at("other.bin"), app);

    struct Case {
        Args args;
        bool written; // the chip holds app.bin
        int status;
        const char* cause;
        const char* note;
    };
    const Case cases[] = {
        {{"--blank-check"}, false, 0, nullptr, "整片 Flash 为空 (0xFF)"},
        {{"--compare", "app.bin"},
         false,
         1,
         "differs",
         "不同的页: 0x08000000 0x08000400 0x08000800\n首个不同的地址: 0x08000000"},
        {{"--compare", "app.bin"}, true, 0, nullptr, "芯片与固件一致"},
        {{"--compare", "other.bin"},
         true,
         1,
         "differs",
         "不同的页: 0x08000800\n首个不同的地址: 0x08000805"},
        {{"--blank-check"}, true, 1, "not_blank", "非空的页: 0x08000000 0x08000400 0x08000800"},
    };
    bool written = false;
    for (const Case& c : cases) {
        if (c.written && !written) {
            ASSERT_EQ(corvane({"--flash", "app.bin"}).status, 0);
            written = true;
        }
        const RunResult text = corvane(c.args);
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(text.status, c.status) << text.out << text.err;
        EXPECT_THAT(text.err, HasSubstr(c.note));
        if (c.cause) {
            EXPECT_THAT(text.err, HasSubstr(std::string("(") + c.cause + ")"));
        }
        const FlashCounters changed = sim->counters();
        EXPECT_EQ(changed.page_erases + changed.mass_erases + changed.half_words, 0u);
        Args json_args = c.args;
        json_args.push_back("--json");
        const Json result = result_of(corvane(json_args));
        EXPECT_EQ(result["status"], c.status);
        EXPECT_EQ(result["cause"], c.cause ? Json(c.cause) : Json(nullptr));
    }
    const Json differs = result_of(corvane({"--compare", "other.bin", "--json"}));
    EXPECT_EQ(differs["operation"], "compare");
    EXPECT_EQ(differs["differing_pages"], Json::array({"0x08000800"}));
    EXPECT_EQ(differs["first_difference"], "0x08000805");
    const Json full = result_of(corvane({"--blank-check", "--json"}));
    EXPECT_EQ(full["non_blank_pages"], Json::array({"0x08000000", "0x08000400", "0x08000800"}));
    EXPECT_EQ(full["pages_total"], 64);
}

// Scripts get each phase's progress before the result, in the order the phases run, never
// past the total and ending at it; a person's terminal gets a line, a file gets none of it.
TEST_P(ChangedPages, ProgressComesBeforeTheResultInOrder) {
    write_bytes(at("app.bin"), pattern_bytes(20 * kPage, 4));
    const RunResult r = corvane({"--flash", "app.bin", "--only-changed", "--json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<Json> events = events_of(r);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["event"], "result");
    // Erase and program take turns a block at a time; each phase counts on where it was.
    std::vector<std::string> turns;
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> reached; // done, total
    for (const Json& e : events) {
        if (e["event"] != "progress")
            continue;
        const std::string phase = e["phase"];
        if (turns.empty() || turns.back() != phase)
            turns.push_back(phase);
        auto& [done, total] = reached[phase];
        EXPECT_GT(e["done"].get<std::int64_t>(), done) << phase;
        EXPECT_LE(e["done"], e["total"]) << phase;
        done = e["done"];
        total = e["total"];
    }
    for (const auto& [phase, counts] : reached)
        EXPECT_EQ(counts.first, counts.second) << phase << " did not finish";
    // 20 pages in blocks of 4: five turns of erase and program.
    std::vector<std::string> expected{"compare"};
    for (int block = 0; block < 5; ++block)
        expected.insert(expected.end(), {"erase", "program"});
    expected.push_back("verify");
    EXPECT_EQ(turns, expected);
    EXPECT_EQ(reached["program"].second, 20 * 1024);

    const RunResult text = corvane({"--blank-check"});
    EXPECT_EQ(text.status, 1);
    EXPECT_THAT(text.err, Not(HasSubstr("\r")));
    EXPECT_THAT(text.err, Not(HasSubstr("%")));
}

#ifndef _WIN32
// What a person sees: stderr on a terminal gets the progress line, rewritten in place and
// cleared before the result's lines.
TEST_P(ChangedPages, ATerminalSeesTheProgressLineClearedBeforeTheResult) {
    int master = -1, terminal = -1;
    ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
    Args args{"--blank-check",          "--openocd",   openocd.exe.string(),    "--scripts",
              openocd.scripts.string(), "--interface", path_text(interface_cfg)};
    std::string program = exe.string();
    std::vector<char*> argv{program.data()};
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(terminal, STDERR_FILENO);
        close(master);
        chdir(home.path().c_str());
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(terminal);
    std::string seen;
    char buffer[4096];
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;)
        seen.append(buffer, static_cast<std::size_t>(n));
    close(master);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << seen;
    EXPECT_THAT(seen, HasSubstr("\r查空  100%"));
    const std::size_t note = seen.find("整片 Flash 为空 (0xFF)");
    ASSERT_NE(note, std::string::npos) << seen;
    // The line was covered with blanks and the cursor taken back to its start.
    const std::size_t cleared = seen.find_last_not_of(' ', note - 2);
    EXPECT_EQ(seen[note - 1], '\r') << seen;
    EXPECT_EQ(seen[cleared], '\r') << seen;
    EXPECT_GT(note - 1 - cleared, std::string_view("查空  100%").size()) << seen;
}
#endif

INSTANTIATE_TEST_SUITE_P(Probes, ChangedPages,
                         testing::Values(Probe::JtagBitbang, Probe::SwdCmsisDap),
                         [](const testing::TestParamInfo<Probe>& probe) {
                             return probe_name(probe.param);
                         });

} // namespace
} // namespace corvane::test
