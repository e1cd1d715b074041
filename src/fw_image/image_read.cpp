// Readers for the three firmware formats. They work on the file's bytes only, so they can be
// fed anything (the fuzz targets do) and never read past what they were given.
#include "common/error.hpp"
#include "common/file_io.hpp"
#include "common/text.hpp"
#include "fw_image/fw_image.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace corvane::fw_image {

std::string_view format_name(ImageFormat format) {
    switch (format) {
    case ImageFormat::Hex:
        return "Intel HEX";
    case ImageFormat::Srec:
        return "S-record";
    case ImageFormat::Elf:
        return "ELF";
    case ImageFormat::Bin:
        break;
    }
    return "BIN";
}

std::int64_t Image::total_size() const {
    std::int64_t total = 0;
    for (const Segment& s : segments)
        total += static_cast<std::int64_t>(s.data.size());
    return total;
}

Image read_bin(std::span<const std::uint8_t> bytes, std::int64_t base) {
    return {ImageFormat::Bin, {{base, {bytes.begin(), bytes.end()}}}};
}

namespace {

constexpr std::int64_t ADDRESS_SPACE = std::int64_t{1} << 32;
// Far more separate runs than any firmware has: a file with more is not firmware, and each run
// costs memory of its own.
constexpr std::size_t MAX_SEGMENTS = 65536;

// A run of bytes a file puts at an address, before anything is copied: where its bytes lie in
// the buffer they come from. Small, since a HEX file of tiny records out of order has one for
// every record (addresses are 32-bit, buffers below 4 GiB).
struct Piece {
    std::uint32_t address = 0;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;

    std::int64_t end() const { return std::int64_t{address} + size; }
};

// Sorts the pieces, joins those that touch and refuses those that overlap, all before a byte
// is copied: headers may point any number of times at the same bytes of a small file, so the
// memory an image takes must follow from what it holds, never from what its headers claim.
std::vector<Segment> assemble(std::vector<Piece> pieces, std::span<const std::uint8_t> from,
                              std::string_view kind) {
    // In file order where addresses are equal, without the buffer a stable sort would take.
    std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) {
        return a.address != b.address ? a.address < b.address : a.offset < b.offset;
    });
    struct Run {
        std::int64_t address;
        std::int64_t end;
    };
    std::vector<Run> runs;
    std::int64_t total = 0;
    for (const Piece& p : pieces) {
        if (p.size == 0)
            continue;
        if (!runs.empty() && p.address < runs.back().end)
            throw ArgumentError(fmt::format("segments at 0x{:08X} and 0x{:08X} overlap",
                                            runs.back().address, p.address));
        total += static_cast<std::int64_t>(p.size);
        if (total > MAX_IMAGE_SIZE)
            throw ArgumentError(fmt::format(
                "{} holds more than {} bytes of data, more than any flash", kind, MAX_IMAGE_SIZE));
        if (!runs.empty() && std::int64_t{p.address} == runs.back().end)
            runs.back().end = p.end();
        else if (runs.size() == MAX_SEGMENTS)
            throw ArgumentError(
                fmt::format("{} has more than {} separate runs of data", kind, MAX_SEGMENTS));
        else
            runs.push_back({p.address, p.end()});
    }
    std::vector<Segment> out;
    out.reserve(runs.size());
    auto piece = pieces.begin();
    for (const Run& run : runs) {
        Segment s{run.address, {}};
        s.data.reserve(static_cast<std::size_t>(run.end - run.address));
        for (; piece != pieces.end() && piece->address < run.end; ++piece) {
            const auto first = from.begin() + static_cast<std::ptrdiff_t>(piece->offset);
            s.data.insert(s.data.end(), first, first + static_cast<std::ptrdiff_t>(piece->size));
        }
        out.push_back(std::move(s));
    }
    return out;
}

// ----- Intel HEX and S-records

// -1 for anything but a hexadecimal digit; a table because a 1 MiB image is 6 million digits.
constexpr std::array<std::int8_t, 256> HEX_DIGITS = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    for (int c = 0; c < 10; ++c)
        t['0' + c] = static_cast<std::int8_t>(c);
    for (int c = 0; c < 6; ++c) {
        t['A' + c] = static_cast<std::int8_t>(10 + c);
        t['a' + c] = static_cast<std::int8_t>(10 + c);
    }
    return t;
}();

constexpr std::uint8_t UTF8_BOM[] = {0xEF, 0xBB, 0xBF};

bool starts_with_bom(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= 3 && std::equal(std::begin(UTF8_BOM), std::end(UTF8_BOM), bytes.begin());
}

// What the two text formats share: lines, a record's hexadecimal pairs, and the data they put
// at addresses. Each record's bytes go into one buffer; a record that goes on where the last one
// ended only lengthens its piece, so a file costs its data and a little per gap, never an
// allocation per record.
class RecordText {
protected:
    RecordText(std::span<const std::uint8_t> bytes, std::string_view kind)
        : text_(bytes), kind_(kind) {
        // Notepad saves UTF-8 with a byte order mark.
        if (starts_with_bom(text_))
            at_ = std::size(UTF8_BOM);
    }

    // Hands each non-empty line to record (which returns true at the format's end record) and
    // returns the image; a text that stops before its end record is refused with no_end.
    template <class Record>
    Image read_records(ImageFormat format, std::string_view no_end, Record record) {
        bool ended = false;
        while (!ended && at_ < text_.size()) {
            const std::span<const std::uint8_t> line = next_line();
            if (!line.empty())
                ended = record(line);
        }
        if (!ended)
            throw ArgumentError(std::string(no_end));
        return {format, segments()};
    }

    std::span<const std::uint8_t> next_line() {
        ++line_;
        const std::uint8_t* begin = text_.data() + at_;
        const std::size_t left = text_.size() - at_;
        const auto* nl = static_cast<const std::uint8_t*>(std::memchr(begin, '\n', left));
        const std::uint8_t* end = nl ? nl : begin + left;
        at_ = static_cast<std::size_t>(end - text_.data()) + (nl ? 1 : 0);
        while (end != begin && (end[-1] == '\r' || end[-1] == ' ' || end[-1] == '\t'))
            --end;
        return {begin, end};
    }

    [[noreturn]] void bad(std::string_view what) const {
        throw ArgumentError(fmt::format("{} line {}: {}", kind_, line_, what));
    }

    // The bytes of hex pairs (at most 260 of them, the longest record of either format) and
    // whether their sum has the low byte wanted.
    std::span<const std::uint8_t> pairs(std::span<const std::uint8_t> digits) {
        if (digits.size() % 2 != 0)
            bad("record too short or of odd length");
        const std::size_t n = digits.size() / 2;
        if (n > buffer_.size())
            bad("record too long");
        for (std::size_t i = 0; i < n; ++i) {
            const int hi = HEX_DIGITS[digits[2 * i]];
            const int lo = HEX_DIGITS[digits[2 * i + 1]];
            if (hi < 0 || lo < 0)
                bad("not a hexadecimal digit");
            buffer_[i] = static_cast<std::uint8_t>(hi * 16 + lo);
        }
        return {buffer_.data(), n};
    }

    void add_data(std::int64_t address, std::span<const std::uint8_t> data) {
        if (data.empty())
            return;
        if (address + static_cast<std::int64_t>(data.size()) > ADDRESS_SPACE)
            bad("data beyond the 32-bit address space");
        if (data.size() > static_cast<std::size_t>(MAX_IMAGE_SIZE) - data_.size())
            bad(fmt::format("more than {} bytes of data, more than any flash", MAX_IMAGE_SIZE));
        if (data_.empty()) {
            data_.reserve(std::min(text_.size() / 2, static_cast<std::size_t>(MAX_IMAGE_SIZE)));
            // At most one piece for each record of one byte: never grown step by step, and
            // what a file of few records leaves untouched costs no memory.
            pieces_.reserve(text_.size() / 13 + 1);
        }
        if (pieces_.empty() || pieces_.back().end() != address ||
            std::size_t{pieces_.back().offset} + pieces_.back().size != data_.size())
            pieces_.push_back(
                {static_cast<std::uint32_t>(address), static_cast<std::uint32_t>(data_.size()), 0});
        pieces_.back().size += static_cast<std::uint32_t>(data.size());
        data_.insert(data_.end(), data.begin(), data.end());
    }

    std::vector<Segment> segments() { return assemble(std::move(pieces_), data_, kind_); }

private:
    std::span<const std::uint8_t> text_;
    std::string_view kind_;
    std::size_t at_ = 0;
    std::size_t line_ = 0;
    std::array<std::uint8_t, 260> buffer_{};
    std::vector<std::uint8_t> data_;
    std::vector<Piece> pieces_;
};

class HexReader : RecordText {
public:
    explicit HexReader(std::span<const std::uint8_t> bytes) : RecordText(bytes, "Intel HEX") {}

    Image read() {
        return read_records(ImageFormat::Hex, "Intel HEX has no end-of-file record",
                            [this](std::span<const std::uint8_t> line) { return record(line); });
    }

private:
    // One record; true for the end-of-file record.
    bool record(std::span<const std::uint8_t> line) {
        if (line[0] != ':')
            bad("a record must start with ':'");
        if (line.size() < 11 || line.size() % 2 == 0)
            bad("record too short or of odd length");
        const std::span<const std::uint8_t> bytes = pairs(line.subspan(1));
        std::uint8_t sum = 0;
        for (std::uint8_t b : bytes)
            sum = static_cast<std::uint8_t>(sum + b);
        const std::size_t count = bytes[0];
        if (bytes.size() != count + 5)
            bad(fmt::format("byte count {} does not match the record's length", count));
        if (sum != 0)
            bad(fmt::format("checksum 0x{:02X} is wrong (0x{:02X} expected)", bytes.back(),
                            static_cast<std::uint8_t>(bytes.back() - sum)));
        const auto offset = static_cast<std::int64_t>(bytes[1] << 8 | bytes[2]);
        const std::span<const std::uint8_t> data(bytes.data() + 4, count);
        switch (bytes[3]) {
        case 0x00:
            add_data(upper_ + offset, data);
            return false;
        case 0x01:
            return true;
        case 0x02:
            need_count(count, 2);
            upper_ = static_cast<std::int64_t>(data[0] << 8 | data[1]) << 4;
            return false;
        case 0x04:
            need_count(count, 2);
            upper_ = static_cast<std::int64_t>(data[0] << 8 | data[1]) << 16;
            return false;
        case 0x03:
        case 0x05:
            need_count(count, 4); // a start address: where execution begins, not flash content
            return false;
        default:
            bad(fmt::format("unknown record type 0x{:02X}", bytes[3]));
        }
    }

    void need_count(std::size_t count, std::size_t wanted) const {
        if (count != wanted)
            bad(fmt::format("this record type carries {} bytes, not {}", wanted, count));
    }

    std::int64_t upper_ = 0;
};

// Motorola S-records: S0 header, S1/S2/S3 data with 16-, 24- and 32-bit addresses, S5/S6
// record counts, S7/S8/S9 end records with the start address.
class SrecReader : RecordText {
public:
    explicit SrecReader(std::span<const std::uint8_t> bytes) : RecordText(bytes, "S-record") {}

    Image read() {
        return read_records(ImageFormat::Srec, "S-record file has no end record (S7, S8 or S9)",
                            [this](std::span<const std::uint8_t> line) { return record(line); });
    }

private:
    // One record; true for an end record.
    bool record(std::span<const std::uint8_t> line) {
        if (line[0] != 'S')
            bad("a record must start with 'S'");
        if (line.size() < 4)
            bad("record too short or of odd length");
        const char type = static_cast<char>(line[1]);
        const std::span<const std::uint8_t> bytes = pairs(line.subspan(2));
        const std::size_t count = bytes[0];
        if (bytes.size() != count + 1)
            bad(fmt::format("byte count {} does not match the record's length", count));
        std::uint8_t sum = 0;
        for (std::uint8_t b : bytes.first(bytes.size() - 1))
            sum = static_cast<std::uint8_t>(sum + b);
        const auto wanted = static_cast<std::uint8_t>(~sum);
        if (bytes.back() != wanted)
            bad(fmt::format("checksum 0x{:02X} is wrong (0x{:02X} expected)", bytes.back(),
                            wanted));
        std::size_t address_size = 0;
        switch (type) {
        case '0':
        case '1':
        case '5':
        case '9':
            address_size = 2;
            break;
        case '2':
        case '6':
        case '8':
            address_size = 3;
            break;
        case '3':
        case '7':
            address_size = 4;
            break;
        default:
            bad(fmt::format("unknown record type S{}", type));
        }
        if (count < address_size + 1)
            bad(fmt::format("byte count {} is too small for an S{} record", count, type));
        std::int64_t address = 0;
        for (std::size_t i = 1; i <= address_size; ++i)
            address = address << 8 | bytes[i];
        if (type == '1' || type == '2' || type == '3')
            add_data(address, bytes.subspan(1 + address_size, count - address_size - 1));
        return type >= '7';
    }
};

// ----- ELF

constexpr std::size_t ELF_HEADER_SIZE = 52;
constexpr std::size_t PHDR_SIZE = 32;
constexpr std::uint32_t PT_LOAD = 1;
constexpr std::uint16_t EM_ARM = 40;

std::uint32_t le(std::span<const std::uint8_t> b, std::size_t at, int width) {
    std::uint32_t v = 0;
    for (int i = width - 1; i >= 0; --i)
        v = v << 8 | b[at + static_cast<std::size_t>(i)];
    return v;
}

struct ProgramHeader {
    std::uint32_t type, offset, vaddr, paddr, filesz, memsz;
};

std::vector<ProgramHeader> program_headers(std::span<const std::uint8_t> b) {
    const std::uint32_t phoff = le(b, 28, 4);
    const std::uint32_t phentsize = le(b, 42, 2);
    const std::uint32_t phnum = le(b, 44, 2);
    if (phnum != 0 && phentsize < PHDR_SIZE)
        throw ArgumentError(
            fmt::format("ELF program headers of {} bytes are too small", phentsize));
    if (std::uint64_t{phoff} + std::uint64_t{phnum} * phentsize > b.size())
        throw ArgumentError("ELF file is truncated: its program headers run past its end");
    std::vector<ProgramHeader> out;
    for (std::uint32_t i = 0; i < phnum; ++i) {
        const std::size_t at = phoff + std::size_t{i} * phentsize;
        out.push_back({le(b, at, 4), le(b, at + 4, 4), le(b, at + 8, 4), le(b, at + 12, 4),
                       le(b, at + 16, 4), le(b, at + 20, 4)});
    }
    return out;
}

void check_elf_header(std::span<const std::uint8_t> b) {
    if (b.size() < 4 || b[0] != 0x7F || b[1] != 'E' || b[2] != 'L' || b[3] != 'F')
        throw ArgumentError("not an ELF file");
    if (b.size() < ELF_HEADER_SIZE)
        throw ArgumentError("ELF file is truncated: its header is incomplete");
    if (b[4] != 1)
        throw ArgumentError("not a 32-bit ELF file");
    if (b[5] != 1)
        throw ArgumentError("not a little-endian ELF file");
    if (const std::uint32_t machine = le(b, 18, 2); machine != EM_ARM)
        throw ArgumentError(fmt::format("ELF file is for machine {}, not ARM", machine));
}

// Linkers that leave every physical address 0 mean the virtual ones (as OpenOCD reads them).
bool loads_at_virtual_addresses(const std::vector<ProgramHeader>& headers) {
    int loads = 0;
    for (const ProgramHeader& h : headers) {
        if (h.paddr != 0)
            return false;
        if (h.type == PT_LOAD && h.memsz != 0)
            ++loads;
    }
    return loads > 1;
}

} // namespace

Image read_hex(std::span<const std::uint8_t> bytes) {
    return HexReader(bytes).read();
}

Image read_srec(std::span<const std::uint8_t> bytes) {
    return SrecReader(bytes).read();
}

Image read_elf(std::span<const std::uint8_t> bytes) {
    check_elf_header(bytes);
    const std::vector<ProgramHeader> headers = program_headers(bytes);
    const bool virtual_addresses = loads_at_virtual_addresses(headers);
    std::vector<Piece> pieces;
    for (const ProgramHeader& h : headers) {
        if (h.type != PT_LOAD || h.filesz == 0)
            continue;
        const std::uint32_t address = virtual_addresses ? h.vaddr : h.paddr;
        if (std::uint64_t{h.offset} + h.filesz > bytes.size())
            throw ArgumentError(fmt::format(
                "ELF file is truncated: the segment for 0x{:08X} runs past its end", address));
        if (std::int64_t{address} + h.filesz > ADDRESS_SPACE)
            throw ArgumentError(fmt::format(
                "ELF segment at 0x{:08X} runs beyond the 32-bit address space", address));
        pieces.push_back({address, h.offset, h.filesz});
    }
    if (pieces.empty())
        throw ArgumentError("ELF file has no loadable data");
    return {ImageFormat::Elf, assemble(std::move(pieces), bytes, "ELF file")};
}

ImageFormat detect_format(std::span<const std::uint8_t> bytes) {
    const auto hex = [&](std::size_t at) {
        return at < bytes.size() && HEX_DIGITS[bytes[at]] >= 0;
    };
    const auto digit_in = [&](std::size_t at, char from, char to) {
        return at < bytes.size() && bytes[at] >= from && bytes[at] <= to;
    };
    if (bytes.size() >= 4 && bytes[0] == 0x7F && bytes[1] == 'E' && bytes[2] == 'L' &&
        bytes[3] == 'F')
        return ImageFormat::Elf;
    if (starts_with_bom(bytes))
        bytes = bytes.subspan(std::size(UTF8_BOM));
    // OpenOCD's own test: the start of a first record, type 00 to 05 or S0 to S8.
    if (!bytes.empty() && bytes[0] == ':' && hex(1) && hex(2) && hex(3) && hex(4) && hex(5) &&
        hex(6) && digit_in(7, '0', '0') && digit_in(8, '0', '5'))
        return ImageFormat::Hex;
    if (!bytes.empty() && bytes[0] == 'S' && digit_in(1, '0', '8') && hex(2) && hex(3))
        return ImageFormat::Srec;
    return ImageFormat::Bin;
}

namespace {

// Intel HEX spends almost three characters on a byte, S-records as many, and an ELF file
// carries symbols and debug information beside the code.
constexpr std::int64_t MAX_FILE_SIZE = 4 * MAX_IMAGE_SIZE;

std::string address_text(std::int64_t address) {
    return address < 0 ? std::to_string(address) : fmt::format("0x{:X}", address);
}

// The file's bytes and what they are, with format errors naming the file.
Image read_named(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                 std::int64_t bin_base) {
    const std::string name = path_text(path.filename());
    try {
        switch (detect_format(bytes)) {
        case ImageFormat::Hex:
            return read_hex(bytes);
        case ImageFormat::Srec:
            return read_srec(bytes);
        case ImageFormat::Elf:
            return read_elf(bytes);
        case ImageFormat::Bin:
            break;
        }
    } catch (const ArgumentError& e) {
        throw ArgumentError(fmt::format("{}: {}", name, e.what()));
    }
    if (static_cast<std::int64_t>(bytes.size()) > MAX_IMAGE_SIZE)
        throw FileError(fmt::format("{}: larger than {} bytes, too large to read", path_text(path),
                                    MAX_IMAGE_SIZE));
    if (bin_base < 0 || bin_base > ADDRESS_SPACE - static_cast<std::int64_t>(bytes.size()))
        throw ArgumentError(
            fmt::format("{}: at {} its bytes would lie outside the 32-bit address space", name,
                        address_text(bin_base)));
    return read_bin(bytes, bin_base);
}

} // namespace

Image read_image(const std::filesystem::path& path, std::int64_t bin_base) {
    const std::vector<std::uint8_t> bytes = read_file(path, MAX_FILE_SIZE);
    return read_named(path, bytes, bin_base);
}

Image read_firmware(const std::filesystem::path& path, std::int64_t base) {
    const std::string name = path_text(path.filename());
    const std::vector<std::uint8_t> bytes = read_file(path, MAX_FILE_SIZE);
    // OpenOCD knows no byte order mark: it would write the text itself as raw bytes.
    if (starts_with_bom(bytes) && detect_format(bytes) != ImageFormat::Bin)
        throw ArgumentError(fmt::format(
            "{}: {} text starts with a UTF-8 byte order mark, which OpenOCD reads as raw bytes; "
            "save it without one",
            name, format_name(detect_format(bytes))));
    const bool bin_name = ascii_lower(split_ext(name).ext) == ".bin";
    if (!bin_name)
        return read_named(path, bytes, 0);
    if (base < 0 || base >= ADDRESS_SPACE)
        throw ArgumentError(fmt::format("{}: base address {} lies outside the 32-bit address space",
                                        name, address_text(base)));
    Image image = read_named(path, bytes, base);
    // OpenOCD adds the address given with a file to whatever the file holds, in every format.
    if (image.format != ImageFormat::Bin)
        for (Segment& s : image.segments)
            s.address += base;
    return image;
}

} // namespace corvane::fw_image
