#include "fw_image/fw_image.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace corvane::fw_image {
namespace {

struct Case {
    std::string text;
    std::optional<std::int64_t> expected;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class ParseIntTest : public testing::TestWithParam<Case> {};

TEST_P(ParseIntTest, ReadsTheGrammar) {
    EXPECT_EQ(parse_int(GetParam().text), GetParam().expected);
}

const Case kCases[] = {
    {"0x1C", 28},
    {"4096", 4096},
    {"1k", 1024},
    {"2M", 2097152},
    {"0x10K", 16384},
    {"  0XFF  ", 255},
    {"4 k", 4096},
    {"1_024", 1024},
    {"-5", -5},
    {"+7", 7},
    {"0X08002000", 0x08002000},
    {"1K", 1024},
    {"-1024", -1024},
    {"0xbk", 11264},
    {"0", 0},
    {"\t0x10000\n", 0x10000},
    {"0x1_0000", 0x10000},
    // blanks from input methods and copied text: ideographic space, no-break space
    {"\u30001024\u3000", 1024},
    {"\u00A00x400\u00A0", 1024},
    {"\u202F2\u3000k\u2003", 2048},
    {"9223372036854775807", 9223372036854775807},
    {"-9223372036854775807", -9223372036854775807},
    // no value
    {"", std::nullopt},
    {"   ", std::nullopt},
    {"k", std::nullopt},
    {"1km", std::nullopt},
    {"0x", std::nullopt},
    {"1.5k", std::nullopt},
    {"0b101", std::nullopt},
    {"1e3", std::nullopt},
    {"-0x10", std::nullopt},
    {"+0x10", std::nullopt},
    {"1__024", std::nullopt},
    {"_1024", std::nullopt},
    {"1024_", std::nullopt},
    {"0x_10", std::nullopt},
    {"- 5", std::nullopt},
    {"abc", std::nullopt},
    {"0xg", std::nullopt},
    {"12 34", std::nullopt},
    {"k4", std::nullopt},
    // full-width digits are not ASCII digits; a blank inside a number stays a fault
    {"\uFF11\uFF10\uFF12\uFF14", std::nullopt},
    {"10\u300024", std::nullopt},
    // values that do not fit 64 bits are no value, not a wrapped number
    {"9223372036854775808", std::nullopt},
    {"0x8000000000000000", std::nullopt},
    {"0xFFFFFFFFFFFFFFFFFF", std::nullopt},
    {"9007199254740992k", std::nullopt},
    {"8796093022208m", std::nullopt},
    {"8796093022207m", 8796093022207LL * 0x100000},
};

INSTANTIATE_TEST_SUITE_P(Table, ParseIntTest, testing::ValuesIn(kCases));

} // namespace
} // namespace corvane::fw_image
