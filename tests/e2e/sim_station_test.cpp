// The production station through corvane itself: the bundled OpenOCD over SWD programs the
// simulated boards the test plugs in and pulls while `corvane --production` runs on.
#include "cli_fixture.hpp"
#include "common/text.hpp"
#include "image_files.hpp"
#include "simulator.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <sys/mount.h>

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using Args = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;
using Row = std::vector<std::string>;

constexpr std::size_t kFlash = 64 * 1024;
constexpr std::size_t kSerialAt = 0xFC00; // offset of 0x0800FC00

// An RFC 4180 reader, as a spreadsheet or a script reads the log: quoted fields may hold commas,
// quotes (doubled) and line ends; records end in CRLF. The byte order mark is not data.
std::vector<Row> read_csv(std::string text) {
    if (text.starts_with("\xEF\xBB\xBF"))
        text.erase(0, 3);
    std::vector<Row> rows;
    Row row;
    std::string field;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"')
                field += text[++i];
            else if (c == '"')
                quoted = false;
            else
                field += c;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            row.push_back(std::move(field));
            field.clear();
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            row.push_back(std::move(field));
            field.clear();
            rows.push_back(std::move(row));
            row.clear();
            ++i;
        } else {
            field += c;
        }
    }
    EXPECT_TRUE(row.empty() && field.empty() && !quoted) << "the log ends inside a record";
    return rows;
}

// The log's rows as maps from its header's column names.
std::vector<std::map<std::string, std::string>> log_rows(const fs::path& log) {
    const std::vector<Row> rows = read_csv(read_text(log));
    std::vector<std::map<std::string, std::string>> out;
    if (rows.empty())
        return out;
    for (std::size_t r = 1; r < rows.size(); ++r) {
        EXPECT_EQ(rows[r].size(), rows[0].size()) << "row " << r;
        std::map<std::string, std::string> named;
        for (std::size_t c = 0; c < rows[0].size() && c < rows[r].size(); ++c)
            named[rows[0][c]] = rows[r][c];
        out.push_back(std::move(named));
    }
    return out;
}

Bytes u32le(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

std::size_t occurrences(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + what.size()))
        ++n;
    return n;
}

class Station : public CliTest {
protected:
    OpenOcd openocd;
    std::unique_ptr<Simulator> sim;
    fs::path interface_cfg = at("sim-interface.cfg");
    Bytes image = pattern_bytes(6 * 1024, 7);

    void SetUp() override {
        openocd = openocd_for(Probe::SwdCmsisDap);
        // The station starts before any board is on the cable.
        sim = std::make_unique<Simulator>(home.path(), Probe::SwdCmsisDap, Args{"--no-target"});
        sim->write_interface_cfg(interface_cfg);
        write_bytes(at("app.bin"), image);
    }

    Args station_args(Args args, const fs::path& cfg) const {
        if (std::find(args.begin(), args.end(), "--log") == args.end())
            args.insert(args.begin(), {"--log", "boards.csv"});
        args.insert(args.begin(), {"--production", "app.bin"});
        args.insert(args.end(), {"--openocd", openocd.exe.string(), "--scripts",
                                 openocd.scripts.string(), "--interface", path_text(cfg)});
        return args;
    }

    std::unique_ptr<LiveProgram> start_station(const Args& args) const {
        return start_station_on(interface_cfg, args);
    }
    std::unique_ptr<LiveProgram> start_station_on(const fs::path& cfg, const Args& args) const {
        return std::make_unique<LiveProgram>(exe, station_args(args, cfg), home.path(), true);
    }

    static bool read_until_count(LiveProgram& station, std::string_view text, std::size_t n) {
        while (occurrences(station.output(), text) < n)
            if (!station.read_some())
                return false;
        return true;
    }

    // Plugs each board in once the station waits for one, and pulls it once the station has
    // reported it, as an operator at the bench does; done: the boards it had before.
    void feed(LiveProgram& station, const std::vector<Simulator::Board>& boards,
              std::size_t done = 0) const {
        for (std::size_t i = done; i < done + boards.size(); ++i) {
            ASSERT_TRUE(read_until_count(station, "等待芯片…", i + 1)) << station.output();
            sim->attach(boards[i - done]);
            ASSERT_TRUE(read_until_count(station, "通过 ", i + 1)) << station.output();
            sim->detach();
        }
    }

    Bytes flash_of(const fs::path& file) const {
        const Bytes flash = read_bytes(file);
        EXPECT_EQ(flash.size(), kFlash);
        return flash;
    }

    Bytes programmed(std::optional<std::uint32_t> serial) const {
        Bytes flash(kFlash, 0xFF);
        std::copy(image.begin(), image.end(), flash.begin());
        if (serial) {
            const Bytes record = u32le(*serial);
            std::copy(record.begin(), record.end(), flash.begin() + kSerialAt);
        }
        return flash;
    }

    Simulator::Board board(std::string_view name, std::string uid) const {
        return {at(std::string(name) + ".bin"), std::move(uid)};
    }
};

// A running process whose command line has this argument, as /proc shows it; 0 when none.
long process_with_argument(const std::string& argument) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string cmdline;
        try {
            cmdline = read_text(entry.path() / "cmdline");
        } catch (const std::exception&) {
            continue; // gone meanwhile
        }
        for (std::size_t at = 0; at < cmdline.size();) {
            const std::size_t end = cmdline.find('\0', at);
            if (cmdline.substr(at, end - at) == argument)
                return std::stol(name);
            at = end == std::string::npos ? cmdline.size() : end + 1;
        }
    }
    return 0;
}

const std::string kUid1 = "0000000100000002000000A1";
const std::string kUid2 = "0000000100000002000000A2";
const std::string kUid3 = "0000000100000002000000A3";

// The main path: each board gets the image and its own number, one JSON event and one log row.
TEST_F(Station, NumbersEachBoardAndLogsIt) {
    const auto station = start_station(
        {"--serial-number", "1000", "--serial-at", "0x0800FC00", "--count", "3", "--json"});
    feed(*station, {board("b1", kUid1), board("b2", kUid2), board("b3", kUid3)});
    ASSERT_EQ(station->wait(), 0) << station->output();

    const std::string uids[] = {kUid1, kUid2, kUid3};
    std::vector<nlohmann::json> boards;
    nlohmann::json summary;
    std::istringstream lines(station->output());
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("{")) {
            const auto event = nlohmann::json::parse(line);
            if (event["event"] == "board")
                boards.push_back(event);
            else if (event["event"] == "summary")
                summary = event;
        }
    ASSERT_EQ(boards.size(), 3u) << station->output();
    const auto rows = log_rows(at("boards.csv"));
    ASSERT_EQ(rows.size(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(flash_of(at("b" + std::to_string(i + 1) + ".bin")), programmed(1000 + i));
        EXPECT_EQ(boards[i]["index"], i + 1);
        EXPECT_EQ(boards[i]["unique_id"], uids[i]);
        EXPECT_EQ(boards[i]["serial_number"], 1000 + i);
        EXPECT_EQ(boards[i]["result"], "PASS");
        EXPECT_TRUE(boards[i]["cause"].is_null());
        EXPECT_EQ(rows[i].at("unique_id"), uids[i]);
        EXPECT_EQ(rows[i].at("serial_number"), std::to_string(1000 + i));
        EXPECT_EQ(rows[i].at("result"), "PASS");
        EXPECT_EQ(rows[i].at("device_id"), "0x19090410");
        EXPECT_EQ(rows[i].at("image_file"), "app.bin");
        EXPECT_FALSE(rows[i].at("program_ms").empty());
    }
    EXPECT_EQ(summary["passed"], 3);
    EXPECT_EQ(summary["failed"], 0);
    EXPECT_EQ(summary["status"], 0);
    // The log is the ledger's: written again from it, it is the same.
    const RunResult exported = run({"--export-log", "all.csv"});
    ASSERT_EQ(exported.status, 0) << exported.err;
    EXPECT_EQ(exported.out, "已导出 3 行: all.csv\n");
    EXPECT_EQ(read_text(at("all.csv")), read_text(at("boards.csv")));
}

// A board that already holds the image (a rework, a second pass) with --only-changed: only the
// page of its new serial number is erased and written.
TEST_F(Station, OnlyChangedRewritesOnlyTheRecordsPage) {
    Bytes old = programmed(999);
    write_bytes(at("b1.bin"), old);
    const auto station = start_station(
        {"--serial-number", "1000", "--serial-at", "0x0800FC00", "--count", "1", "--only-changed"});
    sim->reset_counters();
    feed(*station, {board("b1", kUid1)});
    ASSERT_EQ(station->wait(), 0) << station->output();
    EXPECT_EQ(flash_of(at("b1.bin")), programmed(1000));
    const FlashCounters counters = sim->counters();
    EXPECT_EQ(counters.page_erases, 1u);
    EXPECT_EQ(counters.mass_erases, 0u);
}

// Boards the station must not program, each in the middle of a run that goes on: their rows say
// why, no number is spent on them and their flash is left as it was.
TEST_F(Station, RefusesBoardsItMustNotProgramAndGoesOn) {
    Simulator::Board again = board("again", kUid1);
    Simulator::Board locked = board("locked", kUid2);
    locked.read_protected = true;
    Simulator::Board stm32 = board("stm32", kUid3);
    stm32.device_id = 0x10006440;
    const struct {
        Simulator::Board board;
        std::string line;
        std::string cause;
        std::string serial;
    } cases[] = {
        {board("first", kUid1), "[PASS #1] UID " + kUid1 + " SN 1000", "", "1000"},
        {again, "[FAIL #2] UID " + kUid1 + "  原因: 重复的芯片 (duplicate_board)",
         "duplicate_board", ""},
        {locked, "[FAIL #3] UID " + kUid2 + "  原因: 芯片已读保护 (read_protected)",
         "read_protected", ""},
        {stm32, "[FAIL #4] UID " + kUid3 + "  原因: 芯片型号不符 (wrong_chip)", "wrong_chip", ""},
        {board("last", "0000000100000002000000A4"),
         "[PASS #5] UID 0000000100000002000000A4 SN 1001", "", "1001"},
    };
    std::vector<Simulator::Board> boards;
    for (const auto& c : cases)
        boards.push_back(c.board);
    const auto station =
        start_station({"--serial-number", "1000", "--serial-at", "0x0800FC00", "--count", "5"});
    feed(*station, boards);
    EXPECT_EQ(station->wait(), 1) << station->output();

    const auto rows = log_rows(at("boards.csv"));
    ASSERT_EQ(rows.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].line);
        EXPECT_THAT(station->output(), HasSubstr(cases[i].line));
        EXPECT_EQ(rows[i].at("result"), cases[i].cause.empty() ? "PASS" : "FAIL");
        EXPECT_EQ(rows[i].at("cause_id"), cases[i].cause);
        EXPECT_EQ(rows[i].at("serial_number"), cases[i].serial);
        if (!cases[i].cause.empty()) {
            EXPECT_EQ(flash_of(cases[i].board.flash_file), Bytes(kFlash, 0xFF));
        }
    }
    EXPECT_THAT(station->output(), HasSubstr("通过 2, 失败 3, 合计 5"));
}

// Over JTAG, OpenOCD only warns of a TAP whose IDCODE the target file does not expect, and
// would program the board: the station refuses it before a number is taken.
TEST_F(Station, RefusesABoardWithAnUnexpectedIdcode) {
    openocd = openocd_for(Probe::JtagBitbang);
    if (openocd.exe.empty())
        GTEST_SKIP() << "OpenOCD is not installed";
    sim.reset();
    sim = std::make_unique<Simulator>(home.path(), Probe::JtagBitbang,
                                      Args{"--jtag-idcode", "0x2BA01477"});
    sim->write_interface_cfg(interface_cfg);
    const RunResult r = run(station_args(
        {"--serial-number", "1000", "--serial-at", "0x0800FC00", "--count", "1"}, interface_cfg));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("原因: 芯片型号不符 (wrong_chip)"));
    const auto rows = log_rows(at("boards.csv"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("cause_id"), "wrong_chip");
    EXPECT_EQ(rows[0].at("serial_number"), "");
    EXPECT_EQ(sim->counters(), FlashCounters{});
}

// The process ends at a point of the station's board, as a kill there would end it.
class HaltAt {
public:
    explicit HaltAt(const char* point) { ::setenv("CORVANE_STATION_HALT_AT", point, 1); }
    ~HaltAt() { ::unsetenv("CORVANE_STATION_HALT_AT"); }
    HaltAt(const HaltAt&) = delete;
    HaltAt& operator=(const HaltAt&) = delete;
};

// A station killed anywhere between taking a board's number and noting its row in the log:
// the next run has one row per number, the board that may hold the number logged once, and
// never gives the number again.
TEST_F(Station, AKillBetweenTakingANumberAndLoggingItLeavesOneRowPerNumber) {
    const struct {
        const char* point;
        const char* first; // the killed board's row: its result and cause
        bool programmed;
    } cases[] = {
        {"taken", "FAIL stopped", false},
        {"programmed", "FAIL stopped", true},
        {"settled", "PASS ", true},
        {"appended", "PASS ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.point);
        const std::string folder = std::string("kill-") + c.point;
        fs::create_directory(at(folder));
        const Args numbered{"--serial-number", "1000", "--serial-at", "0x0800FC00",
                            "--count",         "1",    "--log",       folder + "/boards.csv"};
        const std::string killed = folder + "-killed", next = folder + "-next";
        {
            const HaltAt halt(c.point);
            const auto station = start_station(numbered);
            ASSERT_TRUE(station->read_until("等待芯片…")) << station->output();
            sim->attach(board(killed, kUid1));
            EXPECT_EQ(station->wait(), 137) << station->output();
        }
        sim->detach();
        EXPECT_EQ(flash_of(at(killed + ".bin")),
                  c.programmed ? programmed(1000) : Bytes(kFlash, 0xFF));

        const auto station = start_station(numbered);
        feed(*station, {board(next, kUid2)});
        ASSERT_EQ(station->wait(), 0) << station->output();
        EXPECT_EQ(station->output().find("已被上次中断的运行取用") != std::string::npos,
                  std::string_view(c.first).starts_with("FAIL"))
            << station->output();
        EXPECT_THAT(station->output(), HasSubstr("[PASS #1] UID " + kUid2 + " SN 1001"));
        const auto rows = log_rows(at(folder + "/boards.csv"));
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].at("serial_number"), "1000");
        EXPECT_EQ(rows[0].at("unique_id"), kUid1);
        EXPECT_EQ(rows[0].at("result") + " " + rows[0].at("cause_id"), c.first);
        EXPECT_EQ(rows[1].at("serial_number"), "1001");
        EXPECT_EQ(rows[1].at("result"), "PASS");
        EXPECT_EQ(flash_of(at(next + ".bin")), programmed(1001));
    }
}

// Two stations, each with its own probe, on one folder: every board its own number.
TEST_F(Station, TwoStationsOnOneLedgerNeverGiveANumberTwice) {
    const Simulator second(home.path(), Probe::SwdCmsisDap, Args{"--no-target"});
    const fs::path second_cfg = at("sim2-interface.cfg");
    second.write_interface_cfg(second_cfg);
    const Args numbered{"--serial-number", "1000", "--serial-at", "0x0800FC00", "--count", "3"};
    const std::unique_ptr<LiveProgram> stations[] = {start_station(numbered),
                                                     start_station_on(second_cfg, numbered)};
    const Simulator* sims[] = {sim.get(), &second};
    for (std::size_t i = 0; i < 3; ++i) {
        for (std::size_t s = 0; s < 2; ++s) {
            ASSERT_TRUE(read_until_count(*stations[s], "等待芯片…", i + 1))
                << stations[s]->output();
            sims[s]->attach(board(fmt::format("s{}-b{}", s, i),
                                  fmt::format("00000001000000020000{:02X}{:02X}", s, i)));
        }
        for (std::size_t s = 0; s < 2; ++s) {
            ASSERT_TRUE(read_until_count(*stations[s], "通过 ", i + 1)) << stations[s]->output();
            sims[s]->detach();
        }
    }
    for (const auto& station : stations)
        ASSERT_EQ(station->wait(), 0) << station->output();

    std::set<std::string> numbers;
    for (const auto& row : log_rows(at("boards.csv"))) {
        EXPECT_EQ(row.at("result"), "PASS");
        numbers.insert(row.at("serial_number"));
    }
    EXPECT_EQ(numbers, (std::set<std::string>{"1000", "1001", "1002", "1003", "1004", "1005"}));
    std::set<std::uint32_t> flashed;
    for (std::size_t s = 0; s < 2; ++s)
        for (std::size_t i = 0; i < 3; ++i) {
            const Bytes flash = flash_of(at(fmt::format("s{}-b{}.bin", s, i)));
            flashed.insert(flash[kSerialAt] | flash[kSerialAt + 1] << 8 |
                           flash[kSerialAt + 2] << 16 |
                           static_cast<std::uint32_t>(flash[kSerialAt + 3]) << 24);
        }
    EXPECT_EQ(flashed, (std::set<std::uint32_t>{1000, 1001, 1002, 1003, 1004, 1005}));
}

// The log's name changes every day; the ledger knows the board all the same.
TEST_F(Station, ABoardPassedOnAnEarlierDaysLogIsADuplicate) {
    const Args numbered{"--serial-number", "1000", "--serial-at", "0x0800FC00", "--count", "1"};
    Args first = numbered, next = numbered;
    first.insert(first.end(), {"--log", "production-20261214.csv"});
    next.insert(next.end(), {"--log", "production-20261215.csv", "--json"});
    {
        const auto station = start_station(first);
        feed(*station, {board("b1", kUid1)});
        ASSERT_EQ(station->wait(), 0) << station->output();
    }
    const auto station = start_station(next);
    feed(*station, {board("b1", kUid1)});
    EXPECT_EQ(station->wait(), 1) << station->output();
    EXPECT_THAT(station->output(), HasSubstr(R"("result":"FAIL","cause":"duplicate_board")"));
    EXPECT_EQ(flash_of(at("b1.bin")), programmed(1000));
    const auto rows = log_rows(at("production-20261215.csv"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("cause_id"), "duplicate_board");
    EXPECT_EQ(rows[0].at("serial_number"), "");
}

// A log another program holds (a folder in its place here, as Excel's lock is on Windows):
// the station says so, goes on, and the rows it could not write follow at the next board.
TEST_F(Station, ALogThatCannotBeWrittenCatchesUpAtTheNextBoard) {
    const auto station = start_station(
        {"--serial-number", "1000", "--serial-at", "0x0800FC00", "--count", "3", "--json"});
    feed(*station, {board("b1", kUid1)});
    fs::rename(at("boards.csv"), at("boards.held"));
    fs::create_directory(at("boards.csv"));
    feed(*station, {board("b2", kUid2)}, 1);
    EXPECT_THAT(station->output(), HasSubstr("生产记录 (CSV) 写入失败"));
    fs::remove(at("boards.csv"));
    fs::rename(at("boards.held"), at("boards.csv"));
    feed(*station, {board("b3", kUid3)}, 2);
    ASSERT_EQ(station->wait(), 0) << station->output();
    EXPECT_EQ(occurrences(station->output(), R"("event":"board")"), 3u);
    EXPECT_THAT(station->output(), HasSubstr(R"("event":"summary","passed":3)"));
    const auto rows = log_rows(at("boards.csv"));
    ASSERT_EQ(rows.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(rows[i].at("serial_number"), std::to_string(1000 + i));
}

// A small file system of its own for the log and the ledger, which the test can fill up;
// unmounted with the object. Needs the right to mount (root, as in CI).
class SmallDisk {
public:
    explicit SmallDisk(fs::path dir) : dir_(std::move(dir)) {
        fs::create_directories(dir_);
        mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=1m") == 0;
    }
    ~SmallDisk() {
        if (mounted_)
            ::umount2(dir_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }

    // Writes a file until the disk is full, to the last byte.
    void fill() const {
        std::FILE* f = std::fopen((dir_ / "filler").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::setvbuf(f, nullptr, _IONBF, 0);
        const std::vector<char> block(4096, 'x');
        while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
        }
        while (std::fwrite(block.data(), 1, 1, f) == 1) {
        }
        std::fclose(f);
    }

private:
    fs::path dir_;
    bool mounted_ = false;
};

// A full disk under the ledger: the board it could not note is reported, untouched, and the
// station stops before the next one, with its summary.
TEST_F(Station, ALedgerThatCannotBeWrittenStopsTheStationAfterReportingTheBoard) {
    const SmallDisk disk(at("small"));
    if (!disk.mounted())
        GTEST_SKIP() << "a tmpfs cannot be mounted here";
    const auto station = start_station({"--serial-number", "1000", "--serial-at", "0x0800FC00",
                                        "--count", "3", "--json", "--log", "small/boards.csv"});
    feed(*station, {board("b1", kUid1)});
    disk.fill();
    ASSERT_TRUE(read_until_count(*station, "等待芯片…", 2)) << station->output();
    sim->attach(board("b2", kUid2));
    EXPECT_EQ(station->wait(), 1) << station->output();
    sim->detach();
    EXPECT_THAT(station->output(), HasSubstr("生产台账写入失败, 量产停止"));
    EXPECT_THAT(station->output(), HasSubstr(R"("index":2,"unique_id":")" + kUid2));
    EXPECT_THAT(station->output(),
                HasSubstr(R"("event":"summary","passed":1,"failed":1,"total":2)"));
    EXPECT_EQ(flash_of(at("b2.bin")), Bytes(kFlash, 0xFF));
}

// With --lock-after every board has three engine runs (flash, lock, reset) timed by one set of
// phase clocks; each board is programmed, locked and timed.
TEST_F(Station, LockAfterLocksAndTimesEveryBoard) {
    const auto station = start_station({"--serial-number", "1000", "--serial-at", "0x0800FC00",
                                        "--count", "3", "--lock-after", "--json"});
    feed(*station, {board("b1", kUid1), board("b2", kUid2), board("b3", kUid3)});
    ASSERT_EQ(station->wait(), 0) << station->output();
    std::istringstream lines(station->output());
    int boards = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(R"({"event":"board")")) {
            const auto event = nlohmann::json::parse(line);
            ++boards;
            EXPECT_EQ(event["result"], "PASS") << line;
            ASSERT_TRUE(event["seconds_to_programming"].is_number()) << line;
            EXPECT_LE(event["seconds_to_programming"].get<double>(),
                      event["seconds"].get<double>());
        }
    EXPECT_EQ(boards, 3);
    for (const auto& row : log_rows(at("boards.csv"))) {
        EXPECT_FALSE(row.at("program_ms").empty());
        EXPECT_FALSE(row.at("verify_ms").empty());
    }
}

// A board whose flash the image does not fit is refused before a number is spent on it, even
// where its record would fit.
TEST_F(Station, ABoardTooSmallForTheImageGetsNoNumber) {
    write_bytes(at("app.elf"), elf32_arm({{1, 0x08000000, 0, pattern_bytes(1024, 2), 0},
                                          {1, 0x08008000, 0, pattern_bytes(1024, 3), 0}}));
    sim.reset();
    sim = std::make_unique<Simulator>(home.path(), Probe::SwdCmsisDap,
                                      Args{"--no-target", "--flash-kib", "16"});
    sim->write_interface_cfg(interface_cfg);
    const auto station = start_station({"--production", "app.elf", "--serial-number", "1000",
                                        "--serial-at", "0x08003C00", "--count", "1", "--json"});
    feed(*station, {board("small", kUid1)});
    EXPECT_EQ(station->wait(), 1) << station->output();
    EXPECT_THAT(station->output(),
                HasSubstr(R"("serial_number":null,"result":"FAIL","cause":"outside_flash")"));
    const auto rows = log_rows(at("boards.csv"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("serial_number"), "");
    EXPECT_EQ(read_bytes(at("small.bin")), Bytes(16 * 1024, 0xFF));
}

// Ctrl-C while the station waits for a board ends it as a shell tells a stop.
TEST_F(Station, CtrlCBetweenBoardsEndsWithTheSignalsStatus) {
    const auto station = start_station({"--count", "5", "--json"});
    feed(*station, {board("only", kUid1)});
    ASSERT_TRUE(read_until_count(*station, "等待芯片…", 2)) << station->output();
    station->send(SIGINT);
    EXPECT_EQ(station->wait(), 130) << station->output();
    EXPECT_THAT(station->output(), HasSubstr(R"("event":"summary","passed":1,"failed":0,"total":1,)"
                                             R"("stopped":true,"status":130)"));
    EXPECT_EQ(log_rows(at("boards.csv")).size(), 1u);
}

// Ten boards in a row, each swapped for the next on the same probe: every one gets its image and
// its own number.
TEST_F(Station, ProgramsTenBoardsInARow) {
    const auto station =
        start_station({"--serial-number", "1000", "--serial-at", "0x0800FC00", "--count", "10"});
    std::vector<Simulator::Board> boards;
    for (int i = 0; i < 10; ++i)
        boards.push_back(
            board(fmt::format("b{}", i), fmt::format("00000001000000020000{:04X}", i)));
    feed(*station, boards);
    ASSERT_EQ(station->wait(), 0) << station->output();
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(flash_of(boards[i].flash_file), programmed(static_cast<std::uint32_t>(1000 + i)))
            << i;
}

// The probe pulled while the station waits (its OpenOCD open on the board just done) and plugged
// in again: the station says so, and goes on with the next board.
TEST_F(Station, GoesOnWhenTheProbeIsPluggedInAgain) {
    const auto station =
        start_station({"--serial-number", "1000", "--serial-at", "0x0800FC00", "--count", "2"});
    feed(*station, {board("b1", kUid1)});
    sim.reset();
    ASSERT_TRUE(station->read_until("烧录器出错, 仍在等待: 原因: 未找到烧录器 (no_probe)"))
        << station->output();
    sim = std::make_unique<Simulator>(home.path(), Probe::SwdCmsisDap, Args{"--no-target"});
    sim->write_interface_cfg(interface_cfg);
    ASSERT_TRUE(station->read_until("烧录器已恢复, 等待芯片…")) << station->output();
    sim->attach(board("b2", kUid2));
    EXPECT_EQ(station->wait(), 0) << station->output();
    EXPECT_EQ(flash_of(at("b2.bin")), programmed(1001));
}

// The OpenOCD a station keeps open between boards goes with the station, even when it is killed.
TEST_F(Station, ItsOpenOcdEndsWhenTheStationIsKilled) {
    const auto station = start_station({"--count", "2"});
    ASSERT_TRUE(station->read_until("等待芯片…")) << station->output();
    sim->attach(board("b1", kUid1));
    ASSERT_TRUE(station->read_until("通过 ")) << station->output();
    const long openocd_pid = process_with_argument(path_text(interface_cfg));
    ASSERT_GT(openocd_pid, 0) << "no OpenOCD open on the board";
    station->kill();
    station->wait();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (process_alive(openocd_pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(process_alive(openocd_pid)) << "OpenOCD outlived the station";
}

// A probe that fails while the station waits is said, and the station goes on waiting.
TEST_F(Station, SaysWhenTheProbeFailsAndGoesOnWaiting) {
    write_text(interface_cfg, "adapter driver cmsis-dap\ncmsis-dap backend tcp\n"
                              "cmsis-dap tcp host 127.0.0.1\ncmsis-dap tcp port 1\n"
                              "transport select swd\n");
    const auto station = start_station({});
    ASSERT_TRUE(station->read_until("烧录器出错, 仍在等待: 原因: 未找到烧录器 (no_probe)"))
        << station->output();
    station->send(SIGINT);
    EXPECT_EQ(station->wait(), 130) << station->output();
}

} // namespace
} // namespace corvane::test
