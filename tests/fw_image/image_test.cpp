#include "common/error.hpp"
#include "fw_image/fw_image.hpp"
#include "image_files.hpp"
#include "test_support.hpp"

#include <gmock/gmock.h>

#include <string>
#include <vector>

namespace corvane::test {
namespace {

using fw_image::Image;
using fw_image::ImageFormat;
using testing::HasSubstr;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

Bytes counting(std::uint8_t from, std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::uint8_t>(from + i);
    return out;
}

// (address, bytes) pairs: what an image puts into memory.
std::vector<std::pair<std::int64_t, Bytes>> contents(const Image& image) {
    std::vector<std::pair<std::int64_t, Bytes>> out;
    for (const fw_image::Segment& s : image.segments)
        out.emplace_back(s.address, s.data);
    return out;
}

std::string rejection(const auto& read) {
    try {
        read();
    } catch (const ArgumentError& e) {
        return e.what();
    }
    return "(accepted)";
}

// ---------------------------------------------------------------------------------------------
// CRC-32

TEST(Crc32, MatchesZlibCheckValues) {
    const struct {
        std::string_view text;
        std::uint32_t crc;
    } cases[] = {
        {"", 0x00000000},
        {"a", 0xE8B7BE43},
        {"123456789", 0xCBF43926},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fw_image::crc32(bytes_of(c.text)), c.crc) << c.text;
    // 64 KiB of 0xFF, an erased GD32E230F8 as a bootloader would check it.
    EXPECT_EQ(fw_image::crc32(Bytes(65536, 0xFF)), 0xDEAB7E4Eu);
}

TEST(Crc32, ContinuesAcrossPiecesAndSegments) {
    const Bytes data = pattern_bytes(5000);
    const std::uint32_t whole = fw_image::crc32(data);
    const std::span<const std::uint8_t> all(data);
    EXPECT_EQ(fw_image::crc32(all.subspan(1234), fw_image::crc32(all.first(1234))), whole);
    const Image split{ImageFormat::Hex,
                      {{0x08000000, {data.begin(), data.begin() + 100}},
                       {0x08001000, {data.begin() + 100, data.end()}}}};
    EXPECT_EQ(fw_image::crc32(split), whole); // the gap between segments is not in it
}

// ---------------------------------------------------------------------------------------------
// Intel HEX

TEST(HexReader, ReadsAddressesOfEveryKind) {
    const struct {
        const char* name;
        std::string text;
        std::vector<std::pair<std::int64_t, Bytes>> want;
    } cases[] = {
        {"plain 16-bit offsets, CR LF, lower case",
         ":0400100001020304e2\r\n:00000001ff\r\n",
         {{0x0010, {1, 2, 3, 4}}}},
        {"extended linear address",
         ":020000040800F2\n:0400000001020304F2\n:00000001FF\n",
         {{0x08000000, {1, 2, 3, 4}}}},
        {"extended segment address (0x1000 * 16)",
         ":020000021000EC\n:0400100001020304E2\n:00000001FF\n",
         {{0x10010, {1, 2, 3, 4}}}},
        {"start addresses carry no flash content",
         ":0400000308000101EF\n:04000005080001C12D\n:0100000055AA\n:00000001FF\n",
         {{0, {0x55}}}},
        {"records out of order that touch become one segment; a gap starts another",
         ":020002000304F5\n:020000000102FB\n:01001000AA45\n:00000001FF\n",
         {{0, {1, 2, 3, 4}}, {0x10, {0xAA}}}},
        {"blank lines, trailing blanks and anything after the end record",
         "\n:0100000055AA  \n\n:00000001FF\nnot read\n",
         {{0, {0x55}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Image image = fw_image::read_hex(bytes_of(c.text));
        EXPECT_EQ(image.format, ImageFormat::Hex);
        EXPECT_EQ(contents(image), c.want);
    }
}

TEST(HexReader, NamesTheLineOfABadRecord) {
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {":0100000055AB\n:00000001FF\n",
         "Intel HEX line 1: checksum 0xAB is wrong (0xAA expected)"},
        {":0100000055AA\n0100000055AA\n", "Intel HEX line 2: a record must start with ':'"},
        {":0100000055A\n", "Intel HEX line 1: record too short or of odd length"},
        {":" + std::string(522, '0') + "\n", "Intel HEX line 1: record too long"},
        {":0000000\n", "Intel HEX line 1: record too short or of odd length"},
        {":0200000055AA\n", "Intel HEX line 1: byte count 2 does not match the record's length"},
        {"\n\n:01000000G5AA\n", "Intel HEX line 3: not a hexadecimal digit"},
        {":00000006FA\n", "Intel HEX line 1: unknown record type 0x06"},
        {":03000004080000F1\n", "Intel HEX line 1: this record type carries 2 bytes, not 3"},
        {":0100000055AA\n", "Intel HEX has no end-of-file record"},
        {"", "Intel HEX has no end-of-file record"},
        {":02000004FFFFFC\n:02FFFF000102FD\n:00000001FF\n",
         "Intel HEX line 2: data beyond the 32-bit address space"},
        {":020000000102FB\n:020001000304F6\n:00000001FF\n",
         "segments at 0x00000000 and 0x00000001 overlap"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rejection([&] { fw_image::read_hex(bytes_of(c.text)); }), c.message) << c.text;
}

TEST(HexWriter, WritesRecordsThatNeverCrossA64KiBBoundary) {
    const Image image{ImageFormat::Bin, {{0x0800FFF8, counting(0, 16)}}};
    EXPECT_EQ(fw_image::write_hex(image), ":020000040800F2\n"
                                          ":08FFF8000001020304050607E5\n"
                                          ":020000040801F1\n"
                                          ":0800000008090A0B0C0D0E0F9C\n"
                                          ":00000001FF\n");
}

TEST(HexWriter, WhatItWritesReadsBackAsTheSameImage) {
    const Image image{ImageFormat::Bin,
                      {{0x08000000, pattern_bytes(70000)}, {0x08020000, pattern_bytes(33, 7)}}};
    const std::string text = fw_image::write_hex(image);
    EXPECT_EQ(contents(fw_image::read_hex(bytes_of(text))), contents(image));
    EXPECT_THAT(rejection([] {
                    fw_image::write_hex({ImageFormat::Bin, {{0xFFFFFFFF, {1, 2}}}});
                }),
                HasSubstr("outside the 32-bit range of Intel HEX"));
}

// ---------------------------------------------------------------------------------------------
// ELF

using Seg = ElfSegment;

TEST(ElfReader, TakesLoadableFileBytesAtTheirLoadAddresses) {
    const Bytes text = pattern_bytes(600), data = pattern_bytes(40, 9);
    const Bytes elf = elf32_arm({
        {1, 0x08000000, 0x08000000, text, 0},
        {1, 0x20000000, 0x08000258, data, 0x100}, // .data: runs in RAM, stored after .text
        {1, 0x20000100, 0x20000100, {}, 0x400},   // .bss: nothing in the file
        {0x70000001, 0, 0, {1, 2, 3}, 0},         // ARM exception index: not loaded
    });
    const Image image = fw_image::read_elf(elf);
    EXPECT_EQ(image.format, ImageFormat::Elf);
    Bytes joined = text;
    joined.insert(joined.end(), data.begin(), data.end());
    EXPECT_EQ(contents(image), (decltype(contents(image)){{0x08000000, joined}}));
}

TEST(ElfReader, AllPhysicalAddressesZeroMeansTheVirtualOnes) {
    const Image image =
        fw_image::read_elf(elf32_arm({{1, 0x08000000, 0, {1, 2}, 0}, {1, 0x08000100, 0, {3}, 0}}));
    EXPECT_EQ(contents(image),
              (decltype(contents(image)){{0x08000000, {1, 2}}, {0x08000100, {3}}}));
}

TEST(ElfReader, RefusesForeignAndTruncatedFiles) {
    const Bytes good = elf32_arm({{1, 0x08000000, 0x08000000, pattern_bytes(64), 0}});
    const auto changed = [&](std::size_t at, std::uint8_t value) {
        Bytes b = good;
        b[at] = value;
        return b;
    };
    const struct {
        Bytes elf;
        std::string message;
    } cases[] = {
        {bytes_of("\x7F"
                  "ELF"),
         "ELF file is truncated: its header is incomplete"},
        {bytes_of("MZ not an elf at all"), "not an ELF file"},
        {changed(4, 2), "not a 32-bit ELF file"},
        {changed(5, 2), "not a little-endian ELF file"},
        {changed(18, 3), "ELF file is for machine 3, not ARM"},
        {changed(44, 200), "ELF file is truncated: its program headers run past its end"},
        {changed(42, 16), "ELF program headers of 16 bytes are too small"},
        {Bytes(good.begin(), good.end() - 1),
         "ELF file is truncated: the segment for 0x08000000 runs past its end"},
        {elf32_arm({{1, 0x20000000, 0x20000000, {}, 0x100}}), "ELF file has no loadable data"},
        {elf32_arm({{1, 0x08000000, 0x08000000, pattern_bytes(8), 0},
                    {1, 0x08000004, 0x08000004, pattern_bytes(8), 0}}),
         "segments at 0x08000000 and 0x08000004 overlap"},
        {elf32_arm({{1, 0xFFFFFFF0, 0xFFFFFFF0, pattern_bytes(32), 0}}),
         "ELF segment at 0xFFFFFFF0 runs beyond the 32-bit address space"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rejection([&] { fw_image::read_elf(c.elf); }), c.message) << c.message;
}

// ---------------------------------------------------------------------------------------------
// Format, files and the flash check

TEST(DetectFormat, FollowsTheNameForBinAndTheContentOtherwise) {
    const Bytes elf = elf32_arm({{1, 0, 0, {1}, 0}});
    const Bytes hex = bytes_of(":00000001FF\n");
    const Bytes raw = pattern_bytes(32);
    const struct {
        const char* name;
        const Bytes& bytes;
        ImageFormat want;
    } cases[] = {
        {"app.bin", hex, ImageFormat::Bin}, {"APP.BIN", elf, ImageFormat::Bin},
        {"app.hex", hex, ImageFormat::Hex}, {"app.ihx", hex, ImageFormat::Hex},
        {"app", elf, ImageFormat::Elf},     {"app.axf", elf, ImageFormat::Elf},
        {"app.hex", raw, ImageFormat::Bin}, {"fw", raw, ImageFormat::Bin},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fw_image::detect_format(c.name, c.bytes), c.want) << c.name;
}

TEST(ReadImage, NamesTheFileInFormatErrors) {
    TempDir dir;
    write_text(dir / "app.hex", ":0100000055AB\n");
    EXPECT_EQ(rejection([&] { fw_image::read_image(dir / "app.hex", 0); }),
              "app.hex: Intel HEX line 1: checksum 0xAB is wrong (0xAA expected)");
    EXPECT_THROW(fw_image::read_image(dir / "missing.hex", 0), FileError);
    write_bytes(dir / "app.bin", {1, 2, 3});
    EXPECT_EQ(contents(fw_image::read_image(dir / "app.bin", 0x08002000)),
              (decltype(contents(Image{})){{0x08002000, {1, 2, 3}}}));
}

TEST(FlashCheck, EveryByteMustLieInTheFlash) {
    const auto check = [](std::int64_t address, std::size_t size, ImageFormat format) {
        return rejection([&] {
            fw_image::check_fits_flash({format, {{address, Bytes(size, 0)}}}, 0x10000);
        });
    };
    EXPECT_EQ(check(0x08000000, 0x10000, ImageFormat::Bin), "(accepted)");
    EXPECT_EQ(check(0x08002000, 0xE000, ImageFormat::Bin), "(accepted)"); // ends at the end
    EXPECT_EQ(check(0x08010000, 0, ImageFormat::Bin), "(accepted)");      // writes nothing
    EXPECT_EQ(check(0x08002000, 0xE001, ImageFormat::Bin),
              "BIN 数据 0x08002000-0x08010000 (57345 B) 超出 Flash 0x08000000-0x0800FFFF "
              "(大小 0x10000), 未启动 OpenOCD。\n请检查基地址、Flash 大小或固件的链接地址。");
    EXPECT_THAT(check(0x2000, 16, ImageFormat::Bin), HasSubstr("BIN 数据 0x00002000-0x0000200F"));
    EXPECT_THAT(check(0x07FFFFFF, 2, ImageFormat::Hex), HasSubstr("Intel HEX 数据 0x07FFFFFF"));
    // The first segment outside is the one named.
    const Image two{ImageFormat::Elf, {{0x08000000, Bytes(4, 0)}, {0x20000000, Bytes(4, 0)}}};
    EXPECT_THAT(rejection([&] { fw_image::check_fits_flash(two, 0x4000); }),
                HasSubstr("ELF 数据 0x20000000-0x20000003 (4 B) 超出 Flash 0x08000000-0x08003FFF"));
}

// ---------------------------------------------------------------------------------------------
// Merge from HEX and ELF

class MergeFormats : public testing::Test {
protected:
    TempDir dir;
    Bytes bl = pattern_bytes(3000, 3);
    Bytes app = pattern_bytes(20000, 5);

    Bytes merged(const char* bootloader, const char* application, const char* out = "out.bin") {
        fw_image::merge_firmware(dir / bootloader, dir / application, dir / out, 0x08002000,
                                 0x0800FFFC, 0x10000);
        return read_bytes(dir / out);
    }
};

TEST_F(MergeFormats, HexAndElfGiveTheSameBytesAsTheEquivalentBins) {
    write_bytes(dir / "bl.bin", bl);
    write_bytes(dir / "app.bin", app);
    write_intel_hex(dir / "bl.hex", 0x08000000, bl);
    write_elf32_arm(dir / "app.elf", 0x08002000, app);
    write_intel_hex(dir / "app.hex", 0x08002000, app);
    const Bytes from_bins = merged("bl.bin", "app.bin");
    ASSERT_EQ(from_bins.size(), 0x10000u);
    EXPECT_EQ(merged("bl.hex", "app.elf"), from_bins);
    EXPECT_EQ(merged("bl.bin", "app.hex"), from_bins);
}

TEST_F(MergeFormats, AHexOutputHoldsTheSameImage) {
    write_bytes(dir / "bl.bin", bl);
    write_bytes(dir / "app.bin", app);
    const fw_image::MergeResult r = fw_image::merge_firmware(
        dir / "bl.bin", dir / "app.bin", dir / "full.hex", 0x08002000, 0x0800FFFC, 0x10000);
    const Bytes from_bin = merged("bl.bin", "app.bin");
    const Image hex = fw_image::read_hex(read_bytes(dir / "full.hex"));
    EXPECT_EQ(contents(hex), (decltype(contents(hex)){{0x08000000, from_bin}}));
    EXPECT_EQ(r.crc32, fw_image::crc32(from_bin));
    EXPECT_EQ(r.output_size, 0x10000);
}

TEST_F(MergeFormats, SegmentsOutsideTheirRegionAreNamed) {
    const struct {
        std::uint32_t bl_at, app_at;
        std::string message;
    } cases[] = {
        {0x08000000, 0x08001000,
         "APP segment 0x08001000-0x08005E1F (20000 bytes) is outside its region "
         "0x08002000-0x0800FFFB (57340 bytes)"},
        {0x08001800, 0x08002000,
         "bootloader segment 0x08001800-0x080023B7 (3000 bytes) is outside its region "
         "0x08000000-0x08001FFF (8192 bytes)"},
        {0x08000000, 0x0800B1DD, // its last byte on the flag word
         "APP segment 0x0800B1DD-0x0800FFFC (20000 bytes) is outside its region "
         "0x08002000-0x0800FFFB (57340 bytes)"},
    };
    for (const auto& c : cases) {
        write_intel_hex(dir / "bl.hex", c.bl_at, bl);
        write_intel_hex(dir / "app.hex", c.app_at, app);
        EXPECT_EQ(rejection([&] { merged("bl.hex", "app.hex"); }), c.message);
        EXPECT_FALSE(std::filesystem::exists(dir / "out.bin"));
    }
    write_text(dir / "bad.hex", ":0100000055AA\n");
    EXPECT_EQ(rejection([&] { merged("bad.hex", "app.hex"); }),
              "bad.hex: Intel HEX has no end-of-file record");
}

TEST_F(MergeFormats, AnApplicationEndingJustBeforeTheFlagFits) {
    write_bytes(dir / "bl.bin", bl);
    const Bytes tail = pattern_bytes(4, 11);
    write_intel_hex(dir / "app.hex", 0x0800FFF8, tail);
    const Bytes image = merged("bl.bin", "app.hex");
    EXPECT_EQ(Bytes(image.end() - 8, image.end() - 4), tail);
    EXPECT_EQ(Bytes(image.end() - 4, image.end()), Bytes(4, 0xEE));
    EXPECT_EQ(image[0x2000], 0xFF); // the region before the HEX's own address stays erased
}

} // namespace
} // namespace corvane::test
