// What the station checks before its first board, and the number a killed run left behind. A
// stop requested before the start lets a run that passed its checks end at once, before it
// looks at the cable.
#include "production/station.hpp"

#include "common/error.hpp"
#include "common/text.hpp"
#include "production/serial_counter.hpp"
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
        EXPECT_FALSE(fs::exists(dir / SerialCounter::STATE_FILE));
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
    EXPECT_FALSE(fs::exists(dir / SerialCounter::STATE_FILE));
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

// A number a killed run took may be on a board: it gets a FAIL row of its own and is settled, so
// the run after this one does not log it again, and the next number follows it.
TEST_F(StationSetup, LogsTheNumberAKilledRunBurned) {
    write_text(dir / SerialCounter::STATE_FILE, R"({"next": 1008, "pending": 1007})");
    struct Told : StationObserver {
        std::optional<std::uint64_t> burned;
        void started(const StationStart& s) override { burned = s.burned; }
    } told;
    run_station(request(), told, stop.token());
    EXPECT_EQ(told.burned, 1007u);
    const std::string log = read_text(dir / "boards.csv");
    EXPECT_THAT(log, HasSubstr(",bench-1,,000000000000000000000000,0x00000000,0,"));
    EXPECT_THAT(log, HasSubstr(",1007,FAIL,stopped,"));
    EXPECT_THAT(read_text(dir / SerialCounter::STATE_FILE), HasSubstr(R"("pending": null)"));

    run_station(request(), told, stop.token());
    EXPECT_EQ(read_text(dir / "boards.csv"), log) << "the burned number was logged twice";
    SerialCounter counter(dir.path(), parse_serial_start("1000"), RecordFormat{});
    EXPECT_EQ(counter.take(), 1008u);
}

} // namespace
} // namespace corvane::production
