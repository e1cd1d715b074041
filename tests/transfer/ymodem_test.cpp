#include "common/error.hpp"
#include "transfer/ymodem.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::transfer {
namespace {

std::vector<std::uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

TEST(Crc16, KnownValues) {
    const struct {
        std::vector<std::uint8_t> data;
        std::uint16_t crc;
    } cases[] = {
        {{}, 0x0000},
        {bytes("A"), 0x58E5},
        {bytes("123456789"), 0x31C3}, // the catalogue's check value of CRC-16/XMODEM
        {std::vector<std::uint8_t>(1024, 0xFF), 0xC084},
    };
    for (const auto& c : cases)
        EXPECT_EQ(crc16(c.data), c.crc) << c.data.size() << " bytes";
}

TEST(FrameBlock, StartByteNumberComplementPayloadAndBigEndianCrc) {
    const std::vector<std::uint8_t> payload(1024, 0x5A);
    const std::vector<std::uint8_t> block = frame_block(0x12, payload);
    ASSERT_EQ(block.size(), 1024 + BLOCK_OVERHEAD);
    EXPECT_EQ(block[0], STX);
    EXPECT_EQ(block[1], 0x12);
    EXPECT_EQ(block[2], 0xED);
    const std::uint16_t crc = crc16(payload);
    EXPECT_EQ(block[1027], crc >> 8);
    EXPECT_EQ(block[1028], crc & 0xFF);
}

TEST(FrameBlock, ShortPayloadsAreFilledToTheirBlockSize) {
    const struct {
        std::size_t payload;
        std::uint8_t start;
        std::size_t size;
    } cases[] = {{0, SOH, 128}, {128, SOH, 128}, {129, STX, 1024}, {1000, STX, 1024}};
    for (const auto& c : cases) {
        const std::vector<std::uint8_t> payload(c.payload, 0x11);
        const std::vector<std::uint8_t> block = frame_block(1, payload, 0xFF);
        ASSERT_EQ(block.size(), c.size + BLOCK_OVERHEAD) << c.payload;
        EXPECT_EQ(block[0], c.start) << c.payload;
        const std::vector<std::uint8_t> expected = [&] {
            std::vector<std::uint8_t> v(payload);
            v.resize(c.size, 0xFF);
            return v;
        }();
        EXPECT_EQ(std::vector<std::uint8_t>(block.begin() + 3, block.end() - 2), expected);
    }
    EXPECT_THROW(frame_block(1, std::vector<std::uint8_t>(1025)), ArgumentError);
}

std::string header_text(const std::vector<std::uint8_t>& block) {
    return std::string(block.begin() + 3, block.end() - 2);
}

TEST(HeaderBlock, NameWithoutFoldersAndDecimalSizeInBlockZero) {
    const std::vector<std::uint8_t> block = header_block("out/sub\\app_pad.bin", 5120);
    ASSERT_EQ(block.size(), 128 + BLOCK_OVERHEAD);
    EXPECT_EQ(block[0], SOH);
    EXPECT_EQ(block[1], 0);
    EXPECT_EQ(block[2], 0xFF);
    EXPECT_EQ(header_text(block), std::string("app_pad.bin\0"
                                              "5120",
                                              16) +
                                      std::string(112, '\0'));
    // The closing block is block 0 with nothing in it.
    const std::vector<std::uint8_t> closing = closing_block();
    EXPECT_EQ(header_text(closing), std::string(128, '\0'));
    EXPECT_EQ(closing[0], SOH);
}

TEST(HeaderBlock, LongNameIsCutOnACharacterBoundary) {
    std::string name;
    for (int i = 0; i < 60; ++i)
        name += "固"; // three bytes each
    const std::string text = header_text(header_block(name, 1024));
    const std::size_t nul = text.find('\0');
    EXPECT_LE(nul, 128u - 6);
    EXPECT_EQ(nul % 3, 0u);
    EXPECT_EQ(text.substr(nul + 1, 4), "1024");
    EXPECT_EQ(text[nul + 5], '\0');
}

TEST(ParseEscapes, Table) {
    const std::pair<std::string, std::string> good[] = {
        {"", ""},
        {"reboot", "reboot"},
        {"upgrade\\r\\n", "upgrade\r\n"},
        {"\\x55\\xaa\\xFF", "\x55\xaa\xff"},
        {"a\\\\b\\tc", "a\\b\tc"},
        {"\\x00", std::string(1, '\0')},
        {"升级\\n", "升级\n"},
    };
    for (const auto& [text, expected] : good)
        EXPECT_EQ(parse_escapes(text), expected) << text;
    for (const std::string bad : {"\\", "ab\\", "\\q", "\\x", "\\x5", "\\xG0", "\\x-1", "\\x+1"})
        EXPECT_THROW(parse_escapes(bad), ArgumentError) << bad;
}

} // namespace
} // namespace corvane::transfer
