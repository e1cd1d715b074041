#include "production/serial_counter.hpp"

#include "common/error.hpp"
#include "common/text.hpp"
#include "synced_files.hpp"
#include "test_support.hpp"

#include <gmock/gmock.h>

namespace corvane::production {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;
using testing::HasSubstr;

const RecordFormat U32{RecordKind::u32le};

struct SerialCounterTest : testing::Test {
    test::TempDir root;
    // The log's folder, with a name that only wide file names on Windows carry.
    const fs::path folder = root / "生产 记录";
    const fs::path state = folder / "production-serial.json";

    void SetUp() override { fs::create_directory(folder); }

    SerialCounter open(std::uint64_t start, std::uint64_t step = 1,
                       RecordFormat format = U32) const {
        return SerialCounter(folder, {start, step}, format);
    }
};

TEST_F(SerialCounterTest, NumbersGoOnAcrossRunsAndALargerStartWins) {
    {
        SerialCounter c = open(100, 5);
        EXPECT_EQ(c.state_path(), state);
        EXPECT_EQ(c.burned(), std::nullopt);
        EXPECT_EQ(c.take(), 100u);
        c.settle(100);
        EXPECT_EQ(c.take(), 105u);
        c.settle(105);
    }
    // The same start again, or a smaller one, goes on where the last run stopped.
    EXPECT_EQ(open(100, 5).take(), 110u);
    EXPECT_EQ(open(1, 5).take(), 115u);
    // A start beyond the stored number moves numbering on, and it stays there.
    EXPECT_EQ(open(1000, 2).take(), 1000u);
    EXPECT_EQ(open(0).take(), 1002u);
}

// take() and then a kill before the board is logged: the number may be on a board, so the next
// run reports it and never gives it again.
TEST_F(SerialCounterTest, ANumberTakenByAKilledRunIsBurnedNotGivenAgain) {
    EXPECT_EQ(open(7).take(), 7u);
    {
        SerialCounter c = open(7);
        EXPECT_EQ(c.burned(), 7u);
        EXPECT_EQ(c.take(), 8u);
        c.settle(8);
    }
    // Numbers are never reused, whatever was taken or settled in between.
    EXPECT_EQ(open(7).take(), 9u);
    // Once logged and settled, a burned number is not reported again.
    SerialCounter c = open(0);
    ASSERT_EQ(c.burned(), 9u);
    c.settle(9);
    EXPECT_EQ(open(0).burned(), std::nullopt);
}

TEST_F(SerialCounterTest, StartsAtStartWithoutStateAndRefusesADamagedOne) {
    EXPECT_EQ(open(42).take(), 42u);
    const std::string_view damaged[] = {
        "",
        "not json",
        "[1]",
        "{}",
        R"({"next": -1})",
        R"({"next": "5"})",
        R"({"next": 1.5})",
        R"({"next": 99999999999999999999})",
        R"({"pending": 3})",
        R"({"next": 5, "pending": 5})",
        R"({"next": 5, "pending": "4"})",
        R"({"next": 5, "pending": null)",
    };
    for (std::string_view text : damaged) {
        SCOPED_TRACE(text);
        write_text(state, text);
        try {
            open(1);
            ADD_FAILURE() << "opened";
        } catch (const FileError& e) {
            EXPECT_THAT(e.what(), HasSubstr(path_text(state)));
            EXPECT_THAT(e.what(), HasSubstr("序列号状态文件已损坏"));
        }
        // Never silently started over: the file stays as it was for someone to look at.
        EXPECT_EQ(read_text(state), text);
    }
}

TEST_F(SerialCounterTest, ANumberTheFormatCannotHoldIsRefusedWithoutReservingIt) {
    SerialCounter c = open(99, 1, {RecordKind::ascii, 2});
    EXPECT_EQ(c.take(), 99u);
    c.settle(99);
    const std::string before = read_text(state);
    try {
        c.take();
        ADD_FAILURE() << "took a third digit";
    } catch (const ArgumentError& e) {
        EXPECT_THAT(e.what(), HasSubstr("序列号 100 超出格式 ascii:2 的范围"));
    }
    EXPECT_EQ(read_text(state), before);
    // With a wider record the same numbering goes on from there.
    EXPECT_EQ(open(0, 1, {RecordKind::ascii, 3}).take(), 100u);
}

TEST_F(SerialCounterTest, NumberingStopsAtTheEndOfSixtyFourBitsInsteadOfWrapping) {
    const RecordFormat wide{RecordKind::ascii, 20};
    SerialCounter c = open(UINT64_MAX - 3, 2, wide);
    EXPECT_EQ(c.take(), UINT64_MAX - 3);
    EXPECT_THROW(c.take(), ArgumentError);
    EXPECT_THROW(open(0, 2, wide).take(), ArgumentError);
}

#ifdef CORVANE_SEES_SYNCS
TEST_F(SerialCounterTest, TheReservationIsOnTheDiskBeforeTheNumberIsGiven) {
    SerialCounter c = open(500);
    std::uint64_t n = 0;
    const std::vector<fs::path> synced = test::files_synced_by([&] { n = c.take(); });
    EXPECT_EQ(n, 500u);
    const fs::path real_folder = fs::canonical(folder);
    // The new state's data, then the folder entry that names it.
    ASSERT_EQ(synced.size(), 2u);
    EXPECT_EQ(synced[0].parent_path(), real_folder);
    EXPECT_TRUE(test::is_temporary_name(path_text(synced[0].filename()))) << synced[0];
    EXPECT_EQ(synced[1], real_folder);
    EXPECT_EQ(read_text(state), "{\"next\": 501, \"pending\": 500}\n");
}
#endif

} // namespace
} // namespace corvane::production
