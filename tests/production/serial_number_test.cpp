#include "production/serial_number.hpp"

#include "common/error.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <optional>

namespace corvane::production {
namespace {

using testing::HasSubstr;

struct StartCase {
    std::string_view text;
    std::optional<SerialStart> expected; // none: refused
};

TEST(SerialStartTest, ReadsDecimalStartAndStepAndRefusesTheRest) {
    const StartCase cases[] = {
        {"1000", SerialStart{1000, 1}},
        {"0:5", SerialStart{0, 5}},
        {"007:010", SerialStart{7, 10}},
        {"18446744073709551615", SerialStart{UINT64_MAX, 1}},
        {"1:18446744073709551615", SerialStart{1, UINT64_MAX}},
        {"18446744073709551616", std::nullopt}, // one past 64 bits
        {"1:18446744073709551616", std::nullopt},
        {"1:0", std::nullopt},
        {"", std::nullopt},
        {":2", std::nullopt},
        {"1:", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"0x10", std::nullopt},
        {"1k", std::nullopt},
        {"1:2:3", std::nullopt},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.text);
        if (!c.expected) {
            try {
                parse_serial_start(c.text);
                ADD_FAILURE() << "accepted";
            } catch (const ArgumentError& e) {
                EXPECT_THAT(e.what(), HasSubstr("序列号起始值无效: " + std::string(c.text)));
            }
            continue;
        }
        const SerialStart got = parse_serial_start(c.text);
        EXPECT_EQ(got.start, c.expected->start);
        EXPECT_EQ(got.step, c.expected->step);
    }
}

struct RecordCase {
    std::string_view format;
    std::uint64_t number;
    std::vector<std::uint8_t> bytes; // empty: the number does not fit
};

std::vector<std::uint8_t> text_bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

TEST(RecordBytesTest, LaysOutEachFormatAndRefusesNumbersItCannotHold) {
    const RecordCase cases[] = {
        {"u32le", 0x12345678, {0x78, 0x56, 0x34, 0x12}},
        {"u32be", 0x12345678, {0x12, 0x34, 0x56, 0x78}},
        {"U32LE", 0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"u32le", 0x100000000, {}},
        {"u32be", 0x100000000, {}},
        {"u16le", 0xBEEF, {0xEF, 0xBE}},
        {"u16le", 0x10000, {}},
        {"ascii:6", 42, text_bytes("000042")},
        {"ascii:3", 999, text_bytes("999")},
        {"ascii:3", 1000, {}},
        {"ascii:1", 0, text_bytes("0")},
        {"ascii:1", 10, {}},
        {"ascii:19", 9999999999999999999u, text_bytes("9999999999999999999")},
        {"ascii:19", 10000000000000000000u, {}},
        {"ascii:20", UINT64_MAX, text_bytes("18446744073709551615")},
        {"ascii:32", 1, text_bytes("00000000000000000000000000000001")},
    };
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.number));
        const RecordFormat format = parse_record_format(c.format);
        if (!c.bytes.empty()) {
            EXPECT_EQ(record_bytes(c.number, format), c.bytes);
            EXPECT_NO_THROW(check_fits(c.number, format));
            continue;
        }
        // The user learns which number and which format, and what the format can hold.
        const std::string expected =
            "序列号 " + std::to_string(c.number) + " 超出格式 " + format_text(format) + " 的范围";
        try {
            record_bytes(c.number, format);
            ADD_FAILURE() << "accepted";
        } catch (const ArgumentError& e) {
            EXPECT_THAT(e.what(), HasSubstr(expected));
        }
        EXPECT_THROW(check_fits(c.number, format), ArgumentError);
    }
}

TEST(RecordFormatTest, RefusesFormatsOutsideTheKnownOnes) {
    for (std::string_view text :
         {"", "u32", "u8", "u32le ", "u64le", "ascii", "ascii:", "ascii:0", "ascii:33", "ascii:-1",
          "ascii:1x", "ascii:99999999999999999999"}) {
        SCOPED_TRACE(text);
        try {
            parse_record_format(text);
            ADD_FAILURE() << "accepted";
        } catch (const ArgumentError& e) {
            EXPECT_THAT(e.what(), HasSubstr("序列号格式无效: " + std::string(text)));
        }
    }
    EXPECT_EQ(format_text(parse_record_format("ASCII:08")), "ascii:8");
}

struct PlacementCase {
    std::string_view what;
    std::int64_t address;
    std::size_t size;
    std::string_view refusal; // empty: placed
};

std::string fmt_address(std::int64_t address) {
    return fmt::format("0x{:08X}", address);
}

// Two runs of firmware with a gap between them, in a 64 KiB flash.
fw_image::Image firmware() {
    fw_image::Image image;
    image.format = fw_image::ImageFormat::Hex;
    image.segments = {{0x08000000, std::vector<std::uint8_t>(0x1000, 0xA1)},
                      {0x08002000, std::vector<std::uint8_t>(0x100, 0xB2)}};
    return image;
}

TEST(WithRecordTest, PlacesTheRecordOnlyInFreeFlash) {
    constexpr std::string_view first = "与固件数据 0x08000000-0x08000FFF (4096 B) 重叠";
    constexpr std::string_view second = "与固件数据 0x08002000-0x080020FF (256 B) 重叠";
    constexpr std::string_view outside = "超出 Flash 0x08000000-0x0800FFFF";
    const PlacementCase cases[] = {
        {"in the gap, touching the first run", 0x08001000, 4, ""},
        {"in the gap, touching the second run", 0x08001FFC, 4, ""},
        {"after the firmware, at the end of the flash", 0x0800FFFC, 4, ""},
        {"over the end of the first run", 0x08000FFE, 4, first},
        {"over the start of the second run", 0x08001FFE, 4, second},
        {"over the whole second run", 0x08001F00, 0x300, second},
        {"inside the first run", 0x08000010, 2, first},
        {"below the flash, touching it", 0x07FFFFFC, 4, outside},
        {"over the end of the flash", 0x0800FFFE, 4, outside},
        {"far beyond the address space", INT64_MAX - 1, 4, outside},
    };
    const fw_image::Image image = firmware();
    for (const PlacementCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::uint8_t> record(c.size, 0x5A);
        if (!c.refusal.empty()) {
            try {
                with_record(image, c.address, record, 0x10000);
                ADD_FAILURE() << "placed";
            } catch (const ArgumentError& e) {
                // The message names where the record was to go and what is there.
                EXPECT_THAT(e.what(), HasSubstr(fmt_address(c.address)));
                EXPECT_THAT(e.what(), HasSubstr(std::string(c.refusal)));
            }
            continue;
        }
        const fw_image::Image placed = with_record(image, c.address, record, 0x10000);
        EXPECT_EQ(placed.format, image.format);
        ASSERT_EQ(placed.segments.size(), 3u);
        std::vector<fw_image::Segment> expected = image.segments;
        expected.insert(c.address < 0x08002000 ? expected.begin() + 1 : expected.end(),
                        fw_image::Segment{c.address, record});
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(placed.segments[i].address, expected[i].address) << i;
            EXPECT_EQ(placed.segments[i].data, expected[i].data) << i;
        }
    }
}

} // namespace
} // namespace corvane::production
