#include "fw_image/option_bytes.hpp"

#include "common/error.hpp"

#include <gmock/gmock.h>

namespace corvane::fw_image {
namespace {

using testing::HasSubstr;

// Factory bytes with each complement, as the four words at the option bytes read them.
constexpr std::array<std::uint32_t, 4> FACTORY{0x00FF5AA5, 0x00FF00FF, 0x00FF00FF, 0xFFFFFFFF};

TEST(OptionBytes, DecodedFromTheWordsWithTheirComplements) {
    EXPECT_EQ(decode_option_bytes(FACTORY), OptionBytes{});
    const OptionBytes b = decode_option_bytes({0x0BF444BB, 0xED1244BB, 0x00FF01FE, 0xFFFFFFFF});
    EXPECT_EQ(b.spc, 0xBB);
    EXPECT_EQ(b.user, 0xF4);
    EXPECT_EQ(b.data0, 0xBB);
    EXPECT_EQ(b.data1, 0x12);
    EXPECT_EQ(b.wp, 0xFFFE);
    EXPECT_TRUE(b.complements_ok);
    // An erased area: the bytes read 0xFF, their complements are wrong.
    EXPECT_FALSE(
        decode_option_bytes({0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}).complements_ok);
}

TEST(OptionBytes, ChangesKeepWhatTheyDoNotName) {
    const OptionBytes before =
        decode_option_bytes({0x33CC5AA5, 0x34CB33CC, 0x00FF00FF, 0xFFFFFFFF});
    OptionChanges c = parse_option_changes({"nWDG_HW=0", "VDDA_VISOR=0", "nboot1=1", "data1=7"});
    OptionBytes after = apply_changes(before, c);
    EXPECT_EQ(after.spc, before.spc);
    EXPECT_EQ(after.user, 0xDC); // 0xCC with bit 4 set, bits 0 and 5 clear
    EXPECT_EQ(after.data0, before.data0);
    EXPECT_EQ(after.data1, 7);
    EXPECT_EQ(after.wp, before.wp);
    // The last value given for a name counts.
    c = parse_option_changes({"nWDG_HW=0", "nWDG_HW=1", "wp=0x00FF", "wp=0x7FFF"});
    after = apply_changes(before, c);
    EXPECT_EQ(after.user, before.user | 0x01);
    EXPECT_EQ(after.wp, 0x7FFF);
    EXPECT_TRUE(parse_option_changes({}).empty());
}

TEST(OptionBytes, RefusedSettingsSayWhy) {
    const struct {
        const char* text;
        const char* in_message;
    } cases[] = {
        {"spc=0xA5", "--lock"},        {"RDP=0xBB", "--unlock"}, {"read_protection=1", "--lock"},
        {"data0=256", "data0"},        {"wp=0x10000", "wp"},     {"nRST_STDBY=2", "nRST_STDBY"},
        {"data1=x", "data1"},          {"nope=1", "nWDG_HW, "},  {"data0", "名称=值"},
        {"data0=1]; exec x", "data0"},
    };
    for (const auto& c : cases) {
        try {
            parse_option_changes({c.text});
            ADD_FAILURE() << c.text;
        } catch (const ArgumentError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.in_message)) << c.text;
        }
    }
}

TEST(OptionBytes, WriteProtectionNamesThePagesItKeeps) {
    EXPECT_TRUE(protected_ranges(0xFFFF, 0x10000).empty());
    EXPECT_EQ(protected_ranges(0xFFFE, 0x10000), std::vector<std::string>{"0x08000000-0x08000FFF"});
    EXPECT_EQ(protected_ranges(0x0FF0, 0x10000),
              (std::vector<std::string>{"0x08000000-0x08003FFF", "0x0800C000-0x0800FFFF"}));
    // A 16 KiB part has four bits' worth of flash; the rest protect nothing there.
    EXPECT_EQ(protected_ranges(0x0000, 0x4000), std::vector<std::string>{"0x08000000-0x08003FFF"});
    EXPECT_EQ(spc_level(0xA5), "off");
    EXPECT_EQ(spc_level(0xCC), "high");
    EXPECT_EQ(spc_level(0x00), "low");
}

} // namespace
} // namespace corvane::fw_image
