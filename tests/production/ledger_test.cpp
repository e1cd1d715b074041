// The production ledger: numbers never given twice, by any number of stations sharing it; a
// killed station's rows settled once; the numbering of a station from before the ledger taken
// over.
#include "production/ledger.hpp"

#include "common/error.hpp"
#include "common/text.hpp"
#include "test_support.hpp"

#include <gmock/gmock.h>
#include <sqlite3.h>

#include <cstring>
#include <set>
#include <thread>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace corvane::production {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// A process id no system hands out (Linux stops at 2^22, Windows' are multiples of 4).
constexpr std::int64_t GONE_PID = 2147483001;

class LedgerTest : public testing::Test {
protected:
    test::TempDir dir;
    fs::path path = dir / "台账 1.db";

    static LedgerBoard board(std::uint32_t uid, std::string_view log = "boards.csv") {
        LedgerBoard b;
        b.record.unique_id = {1, 2, uid};
        b.record.device_id = 0x19090410;
        b.record.flash_size = 65536;
        b.record.image_file = "app.bin";
        b.local_time = "2026-12-15T08:00:00+08:00";
        b.station = "bench";
        b.log = std::string(log);
        return b;
    }

    static std::uint64_t take(Ledger& ledger, SerialStart start, std::uint32_t uid = 1,
                              RecordFormat format = {}) {
        LedgerBoard b = board(uid);
        ledger.begin(b, start, format);
        return *b.record.serial_number;
    }

    // The rows as SQLite holds them, for what the ledger's own calls do not show.
    std::vector<std::string> rows(const std::string& columns) const {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open(path_text(path).c_str(), &db), SQLITE_OK);
        std::vector<std::string> out;
        sqlite3_exec(
            db, ("SELECT " + columns + " FROM boards ORDER BY id").c_str(),
            [](void* to, int n, char** values, char**) {
                std::string row;
                for (int i = 0; i < n; ++i)
                    row += (i ? "|" : "") + std::string(values[i] ? values[i] : "NULL");
                static_cast<std::vector<std::string>*>(to)->push_back(row);
                return 0;
            },
            &out, nullptr);
        sqlite3_close(db);
        return out;
    }

    void set_owner(std::int64_t pid) const {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path_text(path).c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, ("UPDATE boards SET owner_pid = " + std::to_string(pid)).c_str(),
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
};

TEST_F(LedgerTest, NumbersGoOnFromTheLargerOfTheStartAndTheStoredNext) {
    {
        Ledger ledger(path);
        EXPECT_TRUE(ledger.created());
        EXPECT_EQ(take(ledger, {1000, 2}), 1000u);
        EXPECT_EQ(take(ledger, {1000, 2}), 1002u);
    }
    Ledger again(path);
    EXPECT_FALSE(again.created());
    // A lower start never goes back; a higher one jumps ahead.
    EXPECT_EQ(take(again, {5, 1}), 1004u);
    EXPECT_EQ(take(again, {2000, 1}), 2000u);
    EXPECT_EQ(again.next_number({1, 1}, {}), 2001u);
    EXPECT_THAT(rows("serial_number, state"),
                ElementsAre("1000|pending", "1002|pending", "1004|pending", "2000|pending"));
}

TEST_F(LedgerTest, TheLastNumberOfARangeIsGivenAndThenNoneIsLeft) {
    Ledger ledger(path);
    const SerialStart start{1000, UINT64_MAX};
    EXPECT_EQ(take(ledger, start), 1000u);
    EXPECT_EQ(ledger.next_number(start, {}), std::nullopt);
    LedgerBoard b = board(2);
    EXPECT_THROW(ledger.begin(b, start, {}), ArgumentError);
    EXPECT_EQ(rows("serial_number").size(), 1u) << "a row was inserted without a number";
}

TEST_F(LedgerTest, ANumberItsFormatCannotHoldIsRefusedAndNothingInserted) {
    Ledger ledger(path);
    const struct {
        std::uint64_t start;
        const char* format;
    } cases[] = {{65536, "u16le"}, {4294967296, "u32le"}, {100000000, "ascii:8"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_THROW(ledger.next_number({c.start, 1}, parse_record_format(c.format)),
                     ArgumentError);
        LedgerBoard b = board(1);
        EXPECT_THROW(ledger.begin(b, SerialStart{c.start, 1}, parse_record_format(c.format)),
                     ArgumentError);
    }
    EXPECT_THAT(rows("id"), IsEmpty());
}

// Stations on their own connections, as separate processes have them, taking numbers at the
// same time: every number once.
TEST_F(LedgerTest, StationsSharingTheLedgerNeverGetTheSameNumber) {
    { Ledger create(path); }
    constexpr int STATIONS = 4, BOARDS = 25;
    std::vector<std::vector<std::uint64_t>> taken(STATIONS);
    std::vector<std::thread> stations;
    for (int s = 0; s < STATIONS; ++s)
        stations.emplace_back([&, s] {
            Ledger ledger(path);
            for (int i = 0; i < BOARDS; ++i)
                taken[s].push_back(take(ledger, {1000, 1}, static_cast<std::uint32_t>(i)));
        });
    for (std::thread& t : stations)
        t.join();
    std::set<std::uint64_t> all;
    for (const auto& numbers : taken)
        all.insert(numbers.begin(), numbers.end());
    EXPECT_EQ(all.size(), std::size_t{STATIONS * BOARDS});
    EXPECT_EQ(*all.begin(), 1000u);
    EXPECT_EQ(*all.rbegin(), 1000u + STATIONS * BOARDS - 1);
}

// Stations started together each open the ledger, the first one creating it: none is refused
// for the others' locks while they do.
TEST_F(LedgerTest, StationsOpeningANewLedgerTogetherAllGetIt) {
    constexpr int STATIONS = 6, ROUNDS = 15;
    for (int round = 0; round < ROUNDS; ++round) {
        const fs::path fresh = dir / ("new " + std::to_string(round) + ".db");
        std::vector<std::string> refusals(STATIONS);
        std::vector<std::thread> stations;
        for (int s = 0; s < STATIONS; ++s)
            stations.emplace_back([&, s] {
                try {
                    Ledger ledger(fresh);
                    (void)take(ledger, {1000, 1}, static_cast<std::uint32_t>(s));
                } catch (const std::exception& e) {
                    refusals[s] = e.what();
                }
            });
        for (std::thread& t : stations)
            t.join();
        for (const std::string& refusal : refusals)
            ASSERT_EQ(refusal, "") << "round " << round;
    }
}

TEST_F(LedgerTest, AKilledStationsPendingRowIsSettledAsStoppedOnce) {
    {
        Ledger killed(path);
        take(killed, {1000, 1}, 1);
        LedgerBoard unnumbered = board(2);
        killed.begin(unnumbered, std::nullopt, {});
    }
    Ledger ledger(path);
    // This process's own rows belong to a run still going.
    EXPECT_THAT(ledger.settle_abandoned(), IsEmpty());
#ifndef _WIN32
    set_owner(getppid());
    EXPECT_THAT(ledger.settle_abandoned(), IsEmpty()) << "a live station's rows were settled";
#endif
    set_owner(GONE_PID);
    EXPECT_THAT(ledger.settle_abandoned(), ElementsAre(1000u));
    EXPECT_THAT(ledger.settle_abandoned(), IsEmpty());
    EXPECT_THAT(rows("serial_number, state, cause_id"),
                ElementsAre("1000|FAIL|stopped", "NULL|FAIL|stopped"));
    EXPECT_EQ(ledger.unlogged("boards.csv").size(), 2u);
}

TEST_F(LedgerTest, ABoardPassedInAnyLogIsKnown) {
    Ledger ledger(path);
    LedgerBoard first = board(7, "production-20261214.csv");
    ledger.begin(first, SerialStart{1000, 1}, {});
    first.record.passed = true;
    ledger.settle(first);
    LedgerBoard failed = board(8, "production-20261215.csv");
    failed.record.cause_id = "verify_failed";
    ledger.add_settled(failed);
    EXPECT_TRUE(ledger.passed(unique_id_text({1, 2, 7})));
    EXPECT_FALSE(ledger.passed(unique_id_text({1, 2, 8})));
    EXPECT_THAT(
        rows("serial_number, state, log"),
        ElementsAre("1000|PASS|production-20261214.csv", "NULL|FAIL|production-20261215.csv"));
}

TEST_F(LedgerTest, UnloggedRowsAreThoseOfTheLogNotYetInIt) {
    Ledger ledger(path);
    LedgerBoard a = board(1, "a.csv"), b = board(2, "b.csv"), pending = board(3, "a.csv");
    ledger.add_settled(a);
    ledger.add_settled(b);
    ledger.begin(pending, std::nullopt, {});
    const std::vector<LedgerBoard> unlogged = ledger.unlogged("a.csv");
    ASSERT_EQ(unlogged.size(), 1u);
    EXPECT_EQ(unlogged[0].record.unique_id, a.record.unique_id);
    EXPECT_EQ(unlogged[0].local_time, a.local_time);
    ledger.mark_logged(unlogged);
    EXPECT_THAT(ledger.unlogged("a.csv"), IsEmpty());
    EXPECT_EQ(ledger.settled().size(), 2u);
    EXPECT_EQ(ledger.settled("a.csv").size(), 1u);
}

// A station from before the ledger: its state file and its log's rows come over once. Its
// pending number with a row in the log (killed between the row and the state) is settled
// already; one without a row is a board that may hold it.
TEST_F(LedgerTest, TakesOverTheOldNumberingOnce) {
    const fs::path log = dir / "boards.csv";
    const std::string head = std::string("\xEF\xBB\xBF") + std::string(LOG_HEADER) + "\r\n";
    test::write_text(log, head + "t1,s,,0000000100000002000000A1,0x19090410,65536,app.bin,"
                                 "0x00000001,1000,PASS,,,5,6,7,0.1\r\n"
                                 "t2,s,,0000000100000002000000A2,0x19090410,65536,app.bin,"
                                 "0x00000001,1001,FAIL,verify_failed,,,,,0.1\r\n");
    const struct {
        const char* state;
        std::vector<std::uint64_t> stopped;
        std::uint64_t next;
    } cases[] = {
        {R"({"next": 1002, "pending": 1001})", {}, 1002},
        {R"({"next": 1003, "pending": 1002})", {1002}, 1003},
        {"damaged", {}, 1002}, // the log's numbers are stepped over all the same
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        fs::remove(path);
        test::write_text(dir / Ledger::OLD_STATE_FILE, c.state);
        Ledger ledger(path);
        ledger.import_once(dir / Ledger::OLD_STATE_FILE, log);
        EXPECT_EQ(ledger.settle_abandoned(), c.stopped);
        EXPECT_TRUE(ledger.passed("0000000100000002000000A1"));
        EXPECT_EQ(ledger.unlogged(path_text(log)).size(), c.stopped.size());
        EXPECT_EQ(ledger.next_number({1000, 1}, {}), c.next);
        // Taken over once: a second import finds the ledger in use.
        test::write_text(dir / Ledger::OLD_STATE_FILE, R"({"next": 5000, "pending": null})");
        ledger.import_once(dir / Ledger::OLD_STATE_FILE, log);
        EXPECT_EQ(ledger.next_number({1000, 1}, {}), c.next);
    }
}

// What a station about to start would find, told without making a ledger: the numbering kept
// before the ledger while there is none, then the ledger's own, and every station's boards, a
// board the user's stop cut short apart from the failures.
TEST_F(LedgerTest, TheOutlookTellsTheNextNumberAndTheTalliesWithoutMakingALedger) {
    const fs::path old_state = dir / Ledger::OLD_STATE_FILE;
    const SerialStart start{1000, 1};
    EXPECT_EQ(look_into_ledger(path, old_state, start, {}).next, 1000u);
    test::write_text(old_state, R"({"next": 1005, "pending": null})");
    EXPECT_EQ(look_into_ledger(path, old_state, start, {}).next, 1005u);
    EXPECT_EQ(look_into_ledger(path, old_state, SerialStart{2000, 1}, {}).next, 2000u);
    EXPECT_EQ(look_into_ledger(path, old_state, std::nullopt, {}).next, std::nullopt);
    EXPECT_THROW(
        look_into_ledger(path, old_state, SerialStart{70000, 1}, parse_record_format("u16le")),
        ArgumentError);
    EXPECT_FALSE(fs::exists(path));

    {
        Ledger ledger(path);
        for (const char* cause : {"", "verify_mismatch", "stopped", "pending"}) {
            LedgerBoard b = board(static_cast<std::uint32_t>(std::strlen(cause)));
            ledger.begin(b, start, {});
            b.record.passed = *cause == '\0';
            b.record.cause_id = cause;
            if (std::string_view(cause) != "pending")
                ledger.settle(b);
        }
    }
    const LedgerOutlook seen = look_into_ledger(path, old_state, start, {});
    EXPECT_EQ(seen.next, 1004u);
    EXPECT_EQ(seen.tally.passed, 1);
    EXPECT_EQ(seen.tally.failed, 1);
    EXPECT_EQ(seen.tally.stopped, 1);
    EXPECT_EQ(seen.tally.total(), 3);
}

TEST_F(LedgerTest, RefusesWhatIsNoLedger) {
    fs::create_directory(dir / "folder.db");
    test::write_text(dir / "text.db", "not a database, just some text that SQLite will reject");
    for (const char* name : {"folder.db", "text.db"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(Ledger(dir / name), FileError);
    }
}

} // namespace
} // namespace corvane::production
