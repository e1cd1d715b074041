#include "common/error.hpp"
#include "fw_image/fw_image.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

namespace corvane::fw_image {
namespace {

using test::pattern_bytes;
using test::read_bytes;
using test::write_bytes;
using Bytes = std::vector<std::uint8_t>;

struct PadCase {
    std::size_t size;
    std::int64_t align;
    std::int64_t pad_byte;
    std::size_t expected_size;
    std::uint8_t expected_fill;
};

class PadBinTest : public testing::TestWithParam<PadCase> {};

TEST_P(PadBinTest, AppendsFillToTheAlignment) {
    const PadCase c = GetParam();
    test::TempDir dir;
    const Bytes original = pattern_bytes(c.size);
    write_bytes(dir / "in.bin", original);
    const PadResult r = pad_bin(dir / "in.bin", dir / "out.bin", c.align, c.pad_byte);
    EXPECT_EQ(r.original_size, static_cast<std::int64_t>(c.size));
    EXPECT_EQ(r.padded_size, static_cast<std::int64_t>(c.expected_size));
    Bytes expected = original;
    expected.resize(c.expected_size, c.expected_fill);
    EXPECT_EQ(read_bytes(dir / "out.bin"), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PadBinTest,
    testing::Values(PadCase{1000, 1024, 0xFF, 1024, 0xFF}, PadCase{2048, 1024, 0xFF, 2048, 0xFF},
                    PadCase{0, 1024, 0xFF, 0, 0xFF}, PadCase{1, 4096, 0x00, 4096, 0x00},
                    PadCase{5000, 2048, 0xFF, 6144, 0xFF}, PadCase{1000, 1024, 0x1FF, 1024, 0xFF},
                    PadCase{1000, 1024, -1, 1024, 0xFF}, PadCase{1025, 1024, 0xA5, 2048, 0xA5}));

TEST(PadBin, SourceAndDestinationMayBeTheSameFile) {
    test::TempDir dir;
    write_bytes(dir / "app.bin", pattern_bytes(10));
    EXPECT_EQ(pad_bin(dir / "app.bin", dir / "app.bin", 16).padded_size, 16);
    EXPECT_EQ(read_bytes(dir / "app.bin").size(), 16u);
}

TEST(PadBin, RejectsAlignmentBelowOneWithoutWriting) {
    test::TempDir dir;
    write_bytes(dir / "in.bin", pattern_bytes(10));
    for (std::int64_t align : {0, -1024}) {
        try {
            pad_bin(dir / "in.bin", dir / "out.bin", align);
            FAIL() << "no error for align " << align;
        } catch (const ArgumentError& e) {
            EXPECT_STREQ(e.what(), "align must be positive");
        }
        EXPECT_FALSE(std::filesystem::exists(dir / "out.bin"));
    }
}

TEST(PadBin, FileErrorsLeaveAnExistingOutputUntouched) {
    test::TempDir dir;
    EXPECT_THROW(pad_bin(dir / "missing.bin", dir / "out.bin", 1024), FileError);
    // An output that is a directory cannot be replaced; nothing else may change either.
    write_bytes(dir / "in.bin", pattern_bytes(10));
    std::filesystem::create_directory(dir / "out.bin");
    EXPECT_THROW(pad_bin(dir / "in.bin", dir / "out.bin", 1024), FileError);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "out.bin"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

#ifndef _WIN32
// A file the system reports as empty may still hold bytes; what counts is what was read.
TEST(PadBin, ReportsTheSizeItRead) {
    if (!std::filesystem::is_regular_file("/proc/version"))
        GTEST_SKIP() << "no /proc/version";
    test::TempDir dir;
    const PadResult r = pad_bin("/proc/version", dir / "out.bin", 1024);
    EXPECT_GT(r.original_size, 0);
    EXPECT_EQ(r.padded_size, 1024);
    EXPECT_EQ(read_bytes(dir / "out.bin").size(), 1024u);
}
#endif

// Inputs and sizes beyond any flash image are refused with a message, before memory for them
// is taken.
TEST(PadBin, RefusesImagesBeyondTheLimit) {
    test::TempDir dir;
    write_bytes(dir / "in.bin", pattern_bytes(10));
    try {
        pad_bin(dir / "in.bin", dir / "out.bin", std::int64_t{4} << 30);
        FAIL() << "padded to 4 GiB";
    } catch (const ArgumentError& e) {
        EXPECT_STREQ(e.what(), "padded image would be larger than 16777216 bytes");
    }
    write_bytes(dir / "big.bin", {});
    std::filesystem::resize_file(dir / "big.bin", MAX_IMAGE_SIZE + 1);
    try {
        pad_bin(dir / "big.bin", dir / "out.bin", 1024);
        FAIL() << "read a file above the limit";
    } catch (const FileError& e) {
        EXPECT_NE(std::string(e.what()).find("larger than 16777216 bytes"), std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "out.bin"));
    std::filesystem::resize_file(dir / "big.bin", MAX_IMAGE_SIZE);
    EXPECT_EQ(pad_bin(dir / "big.bin", dir / "out.bin", 1024).padded_size, MAX_IMAGE_SIZE);
}

constexpr std::int64_t kFlash = 0x10000;

struct MergeFixture : testing::Test {
    test::TempDir dir;
    std::filesystem::path bl = dir / "bl.bin";
    std::filesystem::path app = dir / "app.bin";
    std::filesystem::path out = dir / "out.bin";

    MergeResult merge(std::size_t bl_size, std::size_t app_size,
                      std::int64_t app_addr = APP_ADDR_DEFAULT,
                      std::int64_t flag_addr = FLAG_ADDR_DEFAULT, std::int64_t flash = kFlash,
                      std::int64_t flag_value = FLAG_VALUE_DEFAULT) {
        write_bytes(bl, pattern_bytes(bl_size, 3));
        write_bytes(app, pattern_bytes(app_size, 7));
        return merge_firmware(bl, app, out, app_addr, flag_addr, flash, flag_value);
    }

    std::string error_of(std::size_t bl_size, std::size_t app_size, std::int64_t app_addr,
                         std::int64_t flag_addr, std::int64_t flash = kFlash) {
        try {
            merge(bl_size, app_size, app_addr, flag_addr, flash);
        } catch (const ArgumentError& e) {
            EXPECT_FALSE(std::filesystem::exists(out));
            return e.what();
        }
        return "(accepted)";
    }
};

TEST_F(MergeFixture, LaysOutBootloaderApplicationAndFlag) {
    const MergeResult r = merge(8192, 0x2000);
    EXPECT_EQ(r.bootloader_size, 8192);
    EXPECT_EQ(r.app_size, 0x2000);
    EXPECT_EQ(r.output_size, kFlash);
    EXPECT_EQ(r.app_addr, APP_ADDR_DEFAULT);
    EXPECT_EQ(r.flag_addr, FLAG_ADDR_DEFAULT);

    Bytes expected(kFlash, 0xFF);
    const Bytes b = pattern_bytes(8192, 3), a = pattern_bytes(0x2000, 7);
    std::copy(b.begin(), b.end(), expected.begin());
    std::copy(a.begin(), a.end(), expected.begin() + 0x2000);
    std::fill(expected.end() - 4, expected.end(), 0xEE);
    EXPECT_EQ(read_bytes(out), expected);
}

TEST_F(MergeFixture, StoresOnlyTheLow32BitsOfTheFlagLittleEndian) {
    merge(16, 16, 0x08000100, 0x08000200, 0x400, 0x1'2345'6789);
    const Bytes image = read_bytes(out);
    ASSERT_EQ(image.size(), 0x400u);
    EXPECT_EQ(Bytes(image.begin() + 0x200, image.begin() + 0x204), (Bytes{0x89, 0x67, 0x45, 0x23}));
    EXPECT_EQ(image[0x204], 0xFF);
    EXPECT_EQ(image[0x1FF], 0xFF);
}

TEST_F(MergeFixture, EmptyApplicationLeavesItsRegionErased) {
    merge(100, 0);
    const Bytes image = read_bytes(out);
    EXPECT_TRUE(
        std::all_of(image.begin() + 100, image.end() - 4, [](auto v) { return v == 0xFF; }));
}

struct LimitCase {
    const char* what;
    std::size_t bl_size;
    std::size_t app_size;
    std::int64_t app_addr;
    std::int64_t flag_addr;
    std::int64_t flash;
    const char* expected;
};

class MergeLimits : public MergeFixture, public testing::WithParamInterface<LimitCase> {};

TEST_P(MergeLimits, AcceptsAtTheLimitAndRejectsOnePast) {
    const LimitCase c = GetParam();
    EXPECT_EQ(error_of(c.bl_size, c.app_size, c.app_addr, c.flag_addr, c.flash), c.expected)
        << c.what;
}

constexpr std::int64_t B = FLASH_BASE_DEFAULT;
constexpr const char* OK = "(accepted)";
constexpr const char* kAppOutside = "APP address is outside the flash range";
constexpr const char* kFlagOutside = "flag address is outside the flash range";
constexpr const char* kAppEnd = "APP end address exceeds the flag address";

INSTANTIATE_TEST_SUITE_P(
    Table, MergeLimits,
    testing::Values(
        LimitCase{"bootloader fills its region", 8192, 16, B + 0x2000, B + 0xFFFC, kFlash, OK},
        LimitCase{"bootloader one byte too long", 8193, 16, B + 0x2000, B + 0xFFFC, kFlash,
                  "bootloader (8193 bytes) exceeds APP offset (8192 bytes)"},
        LimitCase{"application ends at the flag", 16, 0xDFFC, B + 0x2000, B + 0xFFFC, kFlash, OK},
        LimitCase{"application one byte into the flag", 16, 0xDFFD, B + 0x2000, B + 0xFFFC, kFlash,
                  kAppEnd},
        LimitCase{"flag is the last word", 16, 16, B + 0x2000, B + kFlash - 4, kFlash, OK},
        LimitCase{"flag crosses the end", 16, 16, B + 0x2000, B + kFlash - 3, kFlash, kFlagOutside},
        LimitCase{"flag below the flash", 16, 16, B + 0x2000, B - 4, kFlash, kFlagOutside},
        LimitCase{"flag below the application", 16, 16, B + 0x2000, B + 0x1000, kFlash, kAppEnd},
        LimitCase{"application at the flash base", 0, 16, B, B + 0xFFFC, kFlash, OK},
        LimitCase{"application below the flash", 0, 16, B - 1, B + 0xFFFC, kFlash, kAppOutside},
        LimitCase{"application at the flash end", 0, 16, B + kFlash, B + 0xFFFC, kFlash,
                  kAppOutside},
        LimitCase{"zero flash size", 0, 0, B, B, 0, kAppOutside},
        LimitCase{"negative flash size", 0, 0, B, B, -0x10000, kAppOutside},
        LimitCase{"flag far past a tiny flash", 0, 0, B, INT64_MAX, 4, kFlagOutside},
        LimitCase{"flash beyond any image", 0, 0, B, B + 0x1000, MAX_IMAGE_SIZE + 4,
                  "flash size is larger than 16777216 bytes"}));

TEST_F(MergeFixture, AddressChecksComeBeforeReadingTheFiles) {
    try {
        merge_firmware(dir / "missing-bl.bin", dir / "missing-app.bin", out, B - 1, B, kFlash);
        FAIL();
    } catch (const ArgumentError& e) {
        EXPECT_STREQ(e.what(), kAppOutside);
    }
    EXPECT_THROW(merge_firmware(dir / "missing-bl.bin", app, out, B + 0x2000, B + 0xFFFC, kFlash),
                 FileError);
}

// The default output of "--merge fw_BL.bin fw" is fw_BL.bin: writing it would destroy the
// bootloader it is made from.
TEST_F(MergeFixture, RefusesAnOutputThatIsAnInput) {
    write_bytes(bl, pattern_bytes(16, 3));
    write_bytes(app, pattern_bytes(16, 7));
    std::filesystem::create_hard_link(app, dir / "app-link.bin");
    for (const auto& output : {bl, app, dir / "." / "bl.bin", dir / "app-link.bin"}) {
        try {
            merge_firmware(bl, app, output, APP_ADDR_DEFAULT, FLAG_ADDR_DEFAULT, kFlash);
            ADD_FAILURE() << "wrote over " << output;
        } catch (const ArgumentError& e) {
            EXPECT_NE(std::string(e.what()).find("is one of the input files"), std::string::npos);
        }
    }
    EXPECT_EQ(read_bytes(bl), pattern_bytes(16, 3));
    EXPECT_EQ(read_bytes(app), pattern_bytes(16, 7));
}

TEST_F(MergeFixture, FailureKeepsAnEarlierImage) {
    merge(16, 16);
    const Bytes before = read_bytes(out);
    EXPECT_THROW(merge(9000, 16), ArgumentError);
    EXPECT_EQ(read_bytes(out), before);
}

} // namespace
} // namespace corvane::fw_image
