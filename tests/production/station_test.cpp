// What the station checks before its first board, and the number a killed run left behind. A
// stop requested before the start lets a run that passed its checks end at once, before it
// looks at the cable.
#include "production/station.hpp"

#include "common/error.hpp"
#include "common/text.hpp"
#include "production/ledger.hpp"
#include "test_support.hpp"

#include <gmock/gmock.h>

#include <functional>
#include <thread>

namespace corvane::production {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;
using testing::HasSubstr;

class StationSetup : public testing::Test {
protected:
    test::TempDir dir;
    engine::StopSource stop;

    StationSetup() {
        test::write_bytes(dir / "app.bin", test::pattern_bytes(4096));
        stop.request();
    }

    StationRequest request() const {
        StationRequest r;
        r.probe.openocd = path_text(dir / "no-openocd");
        r.image = path_text(dir / "app.bin");
        r.base = "0x08000000";
        r.serial_start = "1000";
        r.serial_at = "0x0800FC00";
        r.log = path_text(dir / "boards.csv");
        r.station = "bench-1";
        return r;
    }

    StationSummary run(const StationRequest& r) {
        StationObserver quiet;
        return run_station(r, quiet, stop.token());
    }
};

TEST_F(StationSetup, RefusesWhatCannotWorkBeforeAnyBoard) {
    const struct {
        const char* what;
        std::function<void(StationRequest&)> change;
        Cause cause;
        const char* message;
    } cases[] = {
        {"a missing image", [](StationRequest& r) { r.image += ".gone"; }, Cause::file_error, ""},
        {"an image larger than any part",
         [this](StationRequest& r) {
             test::write_bytes(dir / "big.bin", test::pattern_bytes(0x10001));
             r.image = path_text(dir / "big.bin");
         },
         Cause::outside_flash, ""},
        {"no address for the number", [](StationRequest& r) { r.serial_at.clear(); },
         Cause::invalid_argument, "序列号地址无效"},
        {"a record over the image", [](StationRequest& r) { r.serial_at = "0x08000800"; },
         Cause::invalid_argument, "0x08000800"},
        {"a record past the flash", [](StationRequest& r) { r.serial_at = "0x0800FFFE"; },
         Cause::invalid_argument, "0x0800FFFE"},
        {"an unknown format", [](StationRequest& r) { r.serial_format = "u24"; },
         Cause::invalid_argument, "u24"},
        {"a start that is no number", [](StationRequest& r) { r.serial_start = "abc"; },
         Cause::invalid_argument, "abc"},
        {"a log of another layout",
         [this](StationRequest& r) {
             write_text(dir / "other.csv", "time,board\r\n");
             r.log = path_text(dir / "other.csv");
         },
         Cause::file_error, "other.csv"},
        {"a start its format cannot hold (u16le)",
         [](StationRequest& r) {
             r.serial_start = "65536";
             r.serial_format = "u16le";
         },
         Cause::invalid_argument, "65536"},
        {"a start its format cannot hold (u32le)",
         [](StationRequest& r) { r.serial_start = "4294967296"; }, Cause::invalid_argument,
         "4294967296"},
        {"a start its format cannot hold (ascii:8)",
         [](StationRequest& r) {
             r.serial_start = "100000000";
             r.serial_format = "ascii:8";
         },
         Cause::invalid_argument, "100000000"},
#ifndef _WIN32
        {"a device for the log", [](StationRequest& r) { r.log = "/dev/null"; }, Cause::file_error,
         "不是普通文件"},
#endif
        {"a folder for the log", [this](StationRequest& r) { r.log = path_text(dir.path()); },
         Cause::file_error, "不是普通文件"},
        {"a folder for the ledger",
         [this](StationRequest& r) {
             fs::create_directory(dir / "ledger.db");
             r.ledger = path_text(dir / "ledger.db");
         },
         Cause::file_error, "ledger.db"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StationRequest r = request();
        c.change(r);
        try {
            run(r);
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.cause(), c.cause) << e.full_message();
            EXPECT_THAT(e.full_message(), HasSubstr(c.message));
        }
        // Nothing was numbered for a run that never started.
        EXPECT_FALSE(fs::exists(dir / Ledger::FILE_NAME));
    }
}

TEST_F(StationSetup, ARunStoppedBeforeItsFirstBoardEndsAsStopped) {
    StationRequest r = request();
    r.serial_start.clear();
    r.serial_at = "not used without numbers";
    const StationSummary s = run(r);
    EXPECT_TRUE(s.stopped);
    EXPECT_EQ(s.status, 130);
    EXPECT_EQ(s.total(), 0);
    EXPECT_TRUE(fs::exists(dir / "boards.csv"));
    EXPECT_TRUE(fs::exists(dir / Ledger::FILE_NAME));
}

// A stored next number the format cannot hold is refused as a start would be; the last number of
// a range is a number like any other.
TEST_F(StationSetup, ChecksTheNumberTheNextBoardWouldGet) {
    {
        Ledger ledger(dir / Ledger::FILE_NAME);
        LedgerBoard last;
        ledger.begin(last, SerialStart{4294967295, 1}, RecordFormat{});
    }
    try {
        run(request());
        ADD_FAILURE() << "accepted";
    } catch (const ArgumentError& e) {
        EXPECT_THAT(e.full_message(), HasSubstr("4294967296"));
    }
    fs::remove(dir / Ledger::FILE_NAME);
    StationRequest r = request();
    r.serial_start = "1000:18446744073709551615";
    EXPECT_TRUE(run(r).stopped);
    EXPECT_EQ(Ledger(dir / Ledger::FILE_NAME).next_number({1000, UINT64_MAX}, {}), 1000u);
}

// Waiting for a board with an OpenOCD that cannot start would never end: the run ends with the
// reason instead.
TEST_F(StationSetup, AnOpenOcdThatCannotStartEndsTheWait) {
    engine::StopSource guard; // ends a wait that would not end on its own
    std::thread watchdog([stop = guard, token = guard.token()]() mutable {
        for (int i = 0; i < 200 && !token.requested(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop.request();
    });
    StationObserver quiet;
    try {
        run_station(request(), quiet, guard.token());
        ADD_FAILURE() << "went on waiting";
    } catch (const Error& e) {
        EXPECT_EQ(e.cause(), Cause::openocd_missing) << e.full_message();
    }
    guard.request();
    watchdog.join();
}

// An OpenOCD that hangs while it looks at the cable is a failing probe: said, and the station
// goes on waiting.
TEST_F(StationSetup, ALookThatHangsIsAProbeFailure) {
    const test::StandIn standin(dir / "bin/openocd");
    standin.script("sleep 60000\n");
    StationRequest r = request();
    r.probe.openocd = path_text(standin.exe());
    r.look_timeout = std::chrono::milliseconds(100);
    engine::StopSource running;
    struct Told : StationObserver {
        engine::StopSource& stop;
        Cause cause = Cause::none;
        std::string hint;
        explicit Told(engine::StopSource& s) : stop(s) {}
        void probe_trouble(Cause c, const std::string& h) override {
            cause = c;
            hint = h;
            stop.request();
        }
    } told(running);
    const StationSummary s = run_station(r, told, running.token());
    EXPECT_TRUE(s.stopped);
    EXPECT_EQ(told.cause, Cause::unknown);
    EXPECT_THAT(told.hint, HasSubstr("仍无结果"));
}

// A number a station from before the ledger took may be on a board: the ledger takes it over
// from the state file, it gets a FAIL row of its own once, and the next number follows it.
TEST_F(StationSetup, LogsTheNumberAKilledRunBurned) {
    write_text(dir / Ledger::OLD_STATE_FILE, R"({"next": 1008, "pending": 1007})");
    struct Told : StationObserver {
        std::vector<std::uint64_t> burned;
        std::string ledger;
        void started(const StationStart& s) override {
            burned = s.burned;
            ledger = s.ledger;
        }
    } told;
    run_station(request(), told, stop.token());
    EXPECT_EQ(told.burned, std::vector<std::uint64_t>{1007});
    EXPECT_EQ(told.ledger, path_text(dir / Ledger::FILE_NAME));
    const std::string log = read_text(dir / "boards.csv");
    EXPECT_THAT(log, HasSubstr(",000000000000000000000000,0x00000000,0,"));
    EXPECT_THAT(log, HasSubstr(",1007,FAIL,stopped,"));

    run_station(request(), told, stop.token());
    EXPECT_TRUE(told.burned.empty());
    EXPECT_EQ(read_text(dir / "boards.csv"), log) << "the burned number was logged twice";
    EXPECT_EQ(Ledger(dir / Ledger::FILE_NAME).next_number({1000, 1}, {}), 1008u);
}

} // namespace
} // namespace corvane::production
