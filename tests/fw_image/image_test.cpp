#include "common/error.hpp"
#include "fw_image/fw_image.hpp"
#include "image_files.hpp"
#include "test_support.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <optional>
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

// A HEX whose records each start a run of their own: out of order, or with gaps between them.
std::string hex_of_runs(std::size_t runs, std::size_t step) {
    const auto record = [](std::uint16_t offset, std::uint8_t type, Bytes data) {
        Bytes b{static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(offset >> 8),
                static_cast<std::uint8_t>(offset), type};
        b.insert(b.end(), data.begin(), data.end());
        std::uint8_t sum = 0;
        std::string line = ":";
        for (std::uint8_t x : b) {
            sum = static_cast<std::uint8_t>(sum + x);
            line += fmt::format("{:02X}", x);
        }
        return line + fmt::format("{:02X}\n", static_cast<std::uint8_t>(-sum));
    };
    std::string text;
    std::int64_t upper = -1;
    for (std::size_t i = 0; i < runs; ++i) {
        const auto at = static_cast<std::uint32_t>(i * step);
        if (at >> 16 != upper) {
            upper = at >> 16;
            text += record(
                0, 4, {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)});
        }
        text += record(static_cast<std::uint16_t>(at), 0, {0x55});
    }
    return text + ":00000001FF\n";
}

// Each run costs memory of its own; a file of nothing but tiny separate runs is no firmware.
TEST(HexReader, RefusesMoreRunsThanAnyFirmwareHas) {
    EXPECT_EQ(fw_image::read_hex(bytes_of(hex_of_runs(65536, 2))).segments.size(), 65536u);
    EXPECT_EQ(rejection([] { fw_image::read_hex(bytes_of(hex_of_runs(65537, 2))); }),
              "Intel HEX has more than 65536 separate runs of data");
    // Touching runs, however many, are one.
    EXPECT_EQ(fw_image::read_hex(bytes_of(hex_of_runs(100000, 1))).segments.size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// S-records

// One S-record line with its count and checksum.
std::string srec(char type, std::uint32_t address, std::size_t address_size, const Bytes& data) {
    Bytes b{static_cast<std::uint8_t>(address_size + data.size() + 1)};
    for (std::size_t i = address_size; i-- > 0;)
        b.push_back(static_cast<std::uint8_t>(address >> (8 * i)));
    b.insert(b.end(), data.begin(), data.end());
    std::uint8_t sum = 0;
    std::string line = fmt::format("S{}", type);
    for (std::uint8_t x : b) {
        sum = static_cast<std::uint8_t>(sum + x);
        line += fmt::format("{:02X}", x);
    }
    return line + fmt::format("{:02X}\n", static_cast<std::uint8_t>(~sum));
}

TEST(SrecReader, ReadsEveryAddressWidth) {
    const std::string header = srec('0', 0, 2, bytes_of("app"));
    const struct {
        const char* name;
        std::string text;
        std::vector<std::pair<std::int64_t, Bytes>> want;
    } cases[] = {
        {"S1 and S9, with a header and a count",
         header + srec('1', 0x1234, 2, {1, 2, 3}) + srec('5', 1, 2, {}) + srec('9', 0, 2, {}),
         {{0x1234, {1, 2, 3}}}},
        {"S2 and S8", srec('2', 0x123456, 3, {4, 5}) + srec('8', 0, 3, {}), {{0x123456, {4, 5}}}},
        {"S3 and S7, out of order, CR LF and lower case",
         "\r\n" + srec('3', 0x08000002, 4, {3, 4}) + srec('3', 0x08000000, 4, {1, 2}) +
             "S70508000000f2\r\n",
         {{0x08000000, {1, 2, 3, 4}}}},
        {"a byte order mark before the first record",
         "\xEF\xBB\xBF" + srec('3', 0x08000000, 4, {9}) + srec('7', 0, 4, {}),
         {{0x08000000, {9}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Image image = fw_image::read_srec(bytes_of(c.text));
        EXPECT_EQ(image.format, ImageFormat::Srec);
        EXPECT_EQ(contents(image), c.want);
    }
}

TEST(SrecReader, NamesTheLineOfABadRecord) {
    const std::string end = srec('9', 0, 2, {});
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"S1040000557F\n" + end, "S-record line 1: checksum 0x7F is wrong (0xA6 expected)"},
        {srec('1', 0, 2, {1}) + ":00000001FF\n", "S-record line 2: a record must start with 'S'"},
        {"S104000055A\n", "S-record line 1: record too short or of odd length"},
        {"S105000055A6\n", "S-record line 1: byte count 5 does not match the record's length"},
        {"S1040000X5A6\n", "S-record line 1: not a hexadecimal digit"},
        {"S4030000FC\n", "S-record line 1: unknown record type S4"},
        {"S3030000FC\n", "S-record line 1: byte count 3 is too small for an S3 record"},
        {srec('1', 0, 2, {1}), "S-record file has no end record (S7, S8 or S9)"},
        {srec('3', 0xFFFFFFFF, 4, {1, 2}) + end,
         "S-record line 1: data beyond the 32-bit address space"},
        {srec('1', 0, 2, {1, 2}) + srec('1', 1, 2, {3}) + end,
         "segments at 0x00000000 and 0x00000001 overlap"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rejection([&] { fw_image::read_srec(bytes_of(c.text)); }), c.message) << c.text;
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
    // One loadable segment may really belong at physical address 0, and OpenOCD puts it there.
    const Image one = fw_image::read_elf(elf32_arm({{1, 0x08000000, 0, {1, 2}, 0}}));
    EXPECT_EQ(contents(one), (decltype(contents(one)){{0, {1, 2}}}));
}

// Headers may all point at the same bytes of a small file: what they add up to is refused
// before anything is copied, be it adjacent or overlapping.
TEST(ElfReader, HeadersCannotMultiplyTheFilesBytes) {
    const Bytes chunk = pattern_bytes(0x10000);
    std::vector<ElfSegment> adjacent, overlapping;
    for (std::uint32_t i = 0; i < 300; ++i) {
        adjacent.push_back({1, 0x08000000 + i * 0x10000, 0x08000000 + i * 0x10000, chunk, 0});
        overlapping.push_back({1, 0x08000000, 0x08000000, chunk, 0});
    }
    const auto shared = [](std::vector<ElfSegment> segments) {
        Bytes elf = elf32_arm(segments);
        // Every header's file offset made the first one's: the file holds the bytes once.
        const std::size_t first = 52 + 32 * segments.size();
        for (std::size_t i = 0; i < segments.size(); ++i)
            for (int k = 0; k < 4; ++k)
                elf[52 + 32 * i + 4 + static_cast<std::size_t>(k)] =
                    static_cast<std::uint8_t>(first >> (8 * k));
        elf.resize(first + 0x10000);
        return elf;
    };
    EXPECT_EQ(rejection([&] { fw_image::read_elf(shared(adjacent)); }),
              "ELF file holds more than 16777216 bytes of data, more than any flash");
    EXPECT_EQ(rejection([&] { fw_image::read_elf(shared(overlapping)); }),
              "segments at 0x08000000 and 0x08000000 overlap");
    adjacent.resize(256); // exactly 16 MiB still reads
    EXPECT_EQ(fw_image::read_elf(shared(adjacent)).total_size(), 16 * 1024 * 1024);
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

// As OpenOCD tells them: by content whatever the name.
TEST(DetectFormat, FollowsTheContentWhateverTheName) {
    const struct {
        std::string bytes;
        ImageFormat want;
    } cases[] = {
        {"\x7F"
         "ELF\x01\x01",
         ImageFormat::Elf},
        {":00000001FF\n", ImageFormat::Hex},
        {":020000040800F2\n", ImageFormat::Hex},
        {"\xEF\xBB\xBF:00000001FF\n", ImageFormat::Hex},
        {"S00600004844521B\n", ImageFormat::Srec},
        {"S9030000FC\n", ImageFormat::Bin}, // OpenOCD's test takes S0 to S8 first
        {"\xEF\xBB\xBFS1040000557F\n", ImageFormat::Srec},
        {":00000006FA\n", ImageFormat::Bin}, // no record type OpenOCD knows
        {":0000", ImageFormat::Bin},
        {"Sx", ImageFormat::Bin},
        {std::string("\x00\x10\x00\x20", 4), ImageFormat::Bin},
        {"", ImageFormat::Bin},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fw_image::detect_format(bytes_of(c.bytes)), c.want) << c.bytes;
}

// Placed as OpenOCD programs it: the address given with a .bin is added to whatever it holds.
TEST(ReadFirmware, PlacesEveryFormatAsOpenOcdWill) {
    TempDir dir;
    write_intel_hex(dir / "app.hex", 0x08001000, {1, 2});
    write_intel_hex(dir / "hex-inside.bin", 0x1000, {1, 2});
    write_text(dir / "app.s19", srec('3', 0x08000400, 4, {7, 8}) + srec('7', 0, 4, {}));
    write_bytes(dir / "raw.bin", {5, 6});
    write_bytes(dir / "raw.dat", {5, 6});
    write_elf32_arm(dir / "app.axf", 0x08000200, {3});
    const struct {
        const char* name;
        std::vector<std::pair<std::int64_t, Bytes>> want;
        ImageFormat format;
    } cases[] = {
        {"app.hex", {{0x08001000, {1, 2}}}, ImageFormat::Hex},
        {"hex-inside.bin", {{0x08001000, {1, 2}}}, ImageFormat::Hex},
        {"app.s19", {{0x08000400, {7, 8}}}, ImageFormat::Srec},
        {"raw.bin", {{0x08000000, {5, 6}}}, ImageFormat::Bin},
        {"raw.dat", {{0, {5, 6}}}, ImageFormat::Bin},
        {"app.axf", {{0x08000200, {3}}}, ImageFormat::Elf},
    };
    for (const auto& c : cases) {
        const Image image = fw_image::read_firmware(dir / c.name, 0x08000000);
        EXPECT_EQ(contents(image), c.want) << c.name;
        EXPECT_EQ(image.format, c.format) << c.name;
    }
    // OpenOCD would write text behind a byte order mark as raw bytes.
    write_text(dir / "bom.hex", "\xEF\xBB\xBF:0100000055AA\n:00000001FF\n");
    EXPECT_EQ(contents(fw_image::read_image(dir / "bom.hex", 0)),
              (decltype(contents(Image{})){{0, {0x55}}}));
    EXPECT_EQ(rejection([&] { fw_image::read_firmware(dir / "bom.hex", 0x08000000); }),
              "bom.hex: Intel HEX text starts with a UTF-8 byte order mark, which OpenOCD reads "
              "as raw bytes; save it without one");
    EXPECT_EQ(rejection([&] { fw_image::read_firmware(dir / "raw.bin", -16); }),
              "raw.bin: base address -16 lies outside the 32-bit address space");
    EXPECT_EQ(rejection([&] { fw_image::read_image(dir / "raw.bin", 0xFFFFFFFF); }),
              "raw.bin: at 0xFFFFFFFF its bytes would lie outside the 32-bit address space");
    EXPECT_EQ(rejection([&] { fw_image::read_firmware(dir / "hex-inside.bin", 1LL << 40); }),
              "hex-inside.bin: base address 0x10000000000 lies outside the 32-bit address space");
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
    // A flash size no sum can hold still has the image inside it.
    for (const std::int64_t huge : {std::int64_t{0x7FFFFFFFF7FFFFFF}, INT64_MAX})
        EXPECT_EQ(
            rejection([&] {
                fw_image::check_fits_flash({ImageFormat::Bin, {{0x08000000, Bytes(1024)}}}, huge);
            }),
            "(accepted)")
            << huge;
}

// What the flash run holds to the chip's size: the end of the segment that ends last.
TEST(EndAddress, IsTheAddressAfterTheLastByte) {
    EXPECT_EQ(fw_image::end_address({ImageFormat::Hex, {}}), std::nullopt);
    EXPECT_EQ(fw_image::end_address({ImageFormat::Bin, {{0x08001000, Bytes(0x4000, 0)}}}),
              0x08005000);
    const Image two{ImageFormat::Elf, {{0x08000000, Bytes(4, 0)}, {0x08004000, Bytes(0x10, 0)}}};
    EXPECT_EQ(fw_image::end_address(two), 0x08004010);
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
