#include "production/production_log.hpp"

#include "common/error.hpp"
#include "common/text.hpp"
#include "synced_files.hpp"
#include "test_support.hpp"

#include <gmock/gmock.h>

#include <cstdlib>
#include <ctime>

namespace corvane::production {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_text;
using test::write_text;
using testing::ElementsAre;
using testing::HasSubstr;
using Time = std::chrono::system_clock::time_point;

constexpr std::string_view BOM = "\xEF\xBB\xBF";
const std::string HEADER = std::string(LOG_HEADER) + "\r\n";

Time utc(std::chrono::year_month_day date, std::chrono::seconds time_of_day) {
    return std::chrono::sys_days(date) + time_of_day;
}

// The local time zone for one test, given as a POSIX TZ rule, which the C runtimes of both
// systems read without a time zone database.
class TimeZone {
public:
    explicit TimeZone(const char* rule) {
        if (const char* old = std::getenv("TZ"))
            before_ = old;
        set(rule);
    }
    ~TimeZone() { set(before_ ? before_->c_str() : nullptr); }
    TimeZone(const TimeZone&) = delete;
    TimeZone& operator=(const TimeZone&) = delete;

private:
    static void set(const char* rule) {
#ifdef _WIN32
        _putenv_s("TZ", rule ? rule : "");
        _tzset();
#else
        if (rule)
            ::setenv("TZ", rule, 1);
        else
            ::unsetenv("TZ");
        ::tzset();
#endif
    }
    std::optional<std::string> before_;
};

struct TimeCase {
    const char* zone;
    Time when;
    std::string_view timestamp;
    std::string_view log_name;
};

TEST(LocalTimeTest, StampsLocalTimeWithItsOffsetAndNamesTheLogByLocalDate) {
    using std::chrono::December, std::chrono::January;
    const TimeCase cases[] = {
        {"CST-8", utc(2026y / December / 14, 12h + 31min + 5s), "2026-12-14T20:31:05+08:00",
         "production-20261214.csv"},
        // Past local midnight the log of the new day is written, though UTC is a day behind.
        {"CST-8", utc(2026y / December / 14, 16h), "2026-12-15T00:00:00+08:00",
         "production-20261215.csv"},
        // West of Greenwich, a half-hour offset, across the turn of the year.
        {"NST+3:30", utc(2026y / January / 1, 2h), "2025-12-31T22:30:00-03:30",
         "production-20251231.csv"},
        {"UTC0", utc(2026y / January / 1, 0s), "2026-01-01T00:00:00+00:00",
         "production-20260101.csv"},
    };
    for (const TimeCase& c : cases) {
        SCOPED_TRACE(c.timestamp);
        const TimeZone zone(c.zone);
        EXPECT_EQ(local_timestamp(c.when), c.timestamp);
        EXPECT_EQ(default_log_path(c.when), u8path(c.log_name));
    }
}

TEST(UniqueIdTest, WritesTheWordsInAddressOrderMostSignificantDigitFirst) {
    EXPECT_EQ(unique_id_text({0x12345678, 0x9abcdef0, 0x0000000f}), "123456789ABCDEF00000000F");
}

struct LogTest : testing::Test {
    test::TempDir root;
    const fs::path folder = root / "生产 记录";
    const fs::path log = folder / "日志 1.csv";
    const TimeZone zone{"UTC0"};
    const Time when = utc(std::chrono::year(2026) / 12 / 14, 12h + 31min + 5s);

    void SetUp() override { fs::create_directory(folder); }

    static BoardRecord passed(std::array<std::uint32_t, 3> uid) {
        BoardRecord b;
        b.unique_id = uid;
        b.device_id = 0x19026410;
        b.flash_size = 65536;
        b.image_file = "app.hex";
        b.image_crc32 = 0xDEADBEEF;
        b.passed = true;
        return b;
    }

    std::string row_of(const BoardRecord& b, Time at, std::string_view station = "s") const {
        return log_row(b, station, local_timestamp(at));
    }

    // The unique ids of the complete PASS rows, as the ledger takes them over from a log.
    std::vector<std::string> passed_ids() const {
        std::vector<std::string> ids;
        for (const LoggedRow& r : read_log_rows(log))
            if (r.record.passed)
                ids.push_back(unique_id_text(r.record.unique_id));
        return ids;
    }
};

TEST_F(LogTest, WritesAwkwardFieldsAsRfc4180AndReadsThemBack) {
    BoardRecord pass = passed({0x12345678, 0x9ABCDEF0, 0x0BADF00D});
    pass.probe_serial = "";
    pass.image_file = "固件 v1,\"beta\"\r\nx.hex";
    pass.serial_number = 1000;
    pass.cause_id = "stale"; // a pass has no cause, whatever the caller left there
    pass.erase_ms = 12;
    pass.program_ms = 345;
    pass.total_ms = 400;
    BoardRecord fail = passed({1, 2, 3});
    fail.probe_serial = "0D28\n\"A\"";
    fail.passed = false;
    fail.cause_id = "verify_failed";

    ProductionLog writer(log);
    writer.append({row_of(pass, when, "站 1,线 A")});
    writer.append({row_of(fail, when + 1s, "站 1,线 A")});

    const std::string version = CORVANE_VERSION;
    EXPECT_EQ(read_text(log),
              std::string(BOM) + HEADER +
                  "2026-12-14T12:31:05+00:00,\"站 1,线 A\",,123456789ABCDEF00BADF00D,0x19026410,"
                  "65536,\"固件 v1,\"\"beta\"\"\r\nx.hex\",0xDEADBEEF,1000,PASS,,12,345,,400," +
                  version +
                  "\r\n"
                  "2026-12-14T12:31:06+00:00,\"站 1,线 A\",\"0D28\n\"\"A\"\"\",0000000100000002"
                  "00000003,0x19026410,65536,app.hex,0xDEADBEEF,,FAIL,verify_failed,,,,," +
                  version + "\r\n");
    // The line end inside the quoted file name does not end the row for the reader.
    EXPECT_THAT(passed_ids(), ElementsAre("123456789ABCDEF00BADF00D"));
    const std::vector<LoggedRow> back = read_log_rows(log);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].station, "站 1,线 A");
    EXPECT_EQ(back[0].record.image_file, pass.image_file);
    EXPECT_EQ(back[0].record.serial_number, 1000u);
    EXPECT_EQ(back[0].record.program_ms, 345);
    EXPECT_EQ(back[1].record.probe_serial, fail.probe_serial);
    EXPECT_EQ(back[1].record.cause_id, "verify_failed");
}

TEST_F(LogTest, TheHeaderIsWrittenOnceAcrossRuns) {
    ProductionLog(log).append({row_of(passed({1, 1, 1}), when)});
    ProductionLog(log).append({row_of(passed({2, 2, 2}), when)});
    const std::string text = read_text(log);
    EXPECT_TRUE(text.starts_with(std::string(BOM) + HEADER)) << text;
    EXPECT_EQ(text.find(BOM, 1), std::string::npos) << text;
    EXPECT_EQ(text.find(LOG_HEADER, 1 + BOM.size()), std::string::npos) << text;
    EXPECT_THAT(passed_ids(), ElementsAre(unique_id_text({1, 1, 1}), unique_id_text({2, 2, 2})));
}

struct OpenCase {
    std::string_view what;
    std::optional<std::string> before; // none: no file
    std::string after;
    bool lost_rows = false;
};

// A run that was killed mid-row leaves the row without its end: the row is dropped (the ledger
// has it), and the next one starts cleanly. A header torn by a crash is written afresh.
TEST_F(LogTest, OpeningCreatesTheHeaderDropsARowCutShortAndMendsATornHeader) {
    const std::string head = std::string(BOM) + HEADER;
    const std::string row = "t,s,,AA,0x1,1,f.bin,0x2,,FAIL,x,,,,,v";
    const OpenCase cases[] = {
        {"no file", std::nullopt, head},
        {"an empty file", "", head},
        {"only the byte order mark", std::string(BOM), head},
        {"a header, nothing else", head, head},
        {"a header without byte order mark", HEADER, HEADER},
        {"a complete row", head + row + "\r\n", head + row + "\r\n"},
        {"a row with LF alone", head + row + "\n", head + row + "\n"},
        {"a row without line end", head + row, head},
        {"a row cut between CR and LF", head + row + "\r", head + row + "\r\n"},
        {"a row cut inside a quoted field", head + row + "\r\nt,s,\"0D2\r\nx", head + row + "\r\n"},
        {"cut after a doubled quote", head + "t,s,\"a\"\"", head},
        {"part of the header", std::string(BOM) + HEADER.substr(0, 40), head, true},
        {"NUL bytes", std::string(300, '\0'), head, true},
        {"the header, then NUL bytes", head + std::string(40, '\0'), head, false},
    };
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(log);
        if (c.before)
            write_text(log, *c.before);
        ProductionLog opened(log);
        EXPECT_EQ(read_text(log), c.after);
        EXPECT_EQ(opened.lost_rows(), c.lost_rows);
        // The next row is a row of its own, whatever came before it.
        opened.append({row_of(passed({0xA, 0xB, 0xC}), when)});
        EXPECT_THAT(passed_ids(), ElementsAre("0000000A0000000B0000000C"));
    }
}

TEST_F(LogTest, ALogOfAnotherLayoutIsRefusedAndLeftAlone) {
    const std::string older = std::string(LOG_HEADER.substr(0, LOG_HEADER.rfind(','))) + "\r\n";
    for (const std::string& text :
         {std::string(BOM) + "time,station\r\n1,2\r\n", older, std::string(BOM) + "\"" + HEADER,
          std::string(LOG_HEADER) + ",extra\r\n"}) {
        SCOPED_TRACE(text);
        write_text(log, text);
        try {
            ProductionLog opened(log);
            ADD_FAILURE() << "opened";
        } catch (const FileError& e) {
            EXPECT_THAT(e.what(), HasSubstr(path_text(log)));
            EXPECT_THAT(e.what(), HasSubstr("表头"));
        }
        EXPECT_EQ(read_text(log), text);
    }
}

TEST_F(LogTest, OnlyCompletePassRowsCountAsProgrammed) {
    write_text(log, std::string(BOM) + HEADER +
                        // lower-case digits, as a hand-edited log may have them
                        "t,s,,aaaaaaaa00000000bbbbbbbb,0x1,1,f,0x2,,PASS,,,,,,v\r\n"
                        "t,s,,000000000000000000000001,0x1,1,f,0x2,,FAIL,x,,,,,v\r\n"
                        // a quoted field with a line end and PASS in it, then a FAIL
                        "t,s,,000000000000000000000002,0x1,1,\"f\r\nPASS\",0x2,,FAIL,x,,,,,v\n"
                        // a row cut short after its result
                        "t,s,,000000000000000000000003,0x1,1,f,0x2,,PASS\r\n"
                        "t,\"s,\"\"q\"\"\",,000000000000000000000004,0x1,1,f,0x2,,PASS,,,,,,v");
    EXPECT_THAT(passed_ids(), ElementsAre("AAAAAAAA00000000BBBBBBBB", "000000000000000000000004"));
}

#ifdef CORVANE_SEES_SYNCS
TEST_F(LogTest, EveryRowIsOnTheDiskBeforeAppendReturns) {
    const fs::path real_folder = fs::canonical(folder);
    // A new log: its header, then the folder entry that names it.
    const auto created = test::files_synced_by([&] { ProductionLog{log}; });
    EXPECT_THAT(created, ElementsAre(real_folder / u8path("日志 1.csv"), real_folder));
    ProductionLog opened(log);
    const auto appended = test::files_synced_by([&] {
        opened.append({row_of(passed({1, 2, 3}), when)});
    });
    EXPECT_THAT(appended, ElementsAre(real_folder / u8path("日志 1.csv")));
}
#endif

// Rows whose append was cut or never noted (a crash after the write, a disk that filled up) are
// written again from the ledger: what is already the log's end is not written twice, and a
// row cut short is replaced.
TEST_F(LogTest, AppendWritesWhatTheLogLacksOnce) {
    const std::string a = row_of(passed({1, 1, 1}), when), b = row_of(passed({2, 2, 2}), when),
                      c = row_of(passed({3, 3, 3}), when);
    const std::string head = std::string(BOM) + HEADER;
    const struct {
        const char* what;
        std::string before;
    } cases[] = {
        {"nothing written", head},
        {"the first row written", head + a},
        {"both written", head + a + b},
        {"the second cut", head + a + b.substr(0, 30)},
        {"the first cut", head + a.substr(0, 10)},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        write_text(log, head);
        ProductionLog opened(log);
        write_text(log, t.before);
        opened.append({a, b});
        EXPECT_EQ(read_text(log), head + a + b);
        opened.append({c});
        EXPECT_EQ(read_text(log), head + a + b + c);
    }
}

TEST_F(LogTest, ADeviceOrFolderIsNoLog) {
#ifndef _WIN32
    for (const fs::path& path : {fs::path("/dev/null"), folder}) {
#else
    for (const fs::path& path : {folder}) {
#endif
        SCOPED_TRACE(path_text(path));
        try {
            ProductionLog opened(path);
            ADD_FAILURE() << "opened";
        } catch (const FileError& e) {
            EXPECT_THAT(e.what(), HasSubstr("不是普通文件"));
        }
    }
}

} // namespace
} // namespace corvane::production
