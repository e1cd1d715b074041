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

// Sorts the runs, joins those that touch and refuses those that overlap.
std::vector<Segment> settle(std::vector<Segment> runs) {
    std::stable_sort(runs.begin(), runs.end(),
                     [](const Segment& a, const Segment& b) { return a.address < b.address; });
    std::vector<Segment> out;
    for (Segment& run : runs) {
        if (run.data.empty())
            continue;
        if (!out.empty() && run.address < out.back().end())
            throw ArgumentError(fmt::format("segments at 0x{:08X} and 0x{:08X} overlap",
                                            out.back().address, run.address));
        if (!out.empty() && run.address == out.back().end())
            out.back().data.insert(out.back().data.end(), run.data.begin(), run.data.end());
        else
            out.push_back(std::move(run));
    }
    return out;
}

// ----- Intel HEX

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

class HexReader {
public:
    explicit HexReader(std::span<const std::uint8_t> bytes) : text_(bytes) {}

    Image read() {
        bool ended = false;
        while (!ended && at_ < text_.size()) {
            ++line_;
            const std::span<const std::uint8_t> line = next_line();
            if (!line.empty())
                ended = record(line);
        }
        if (!ended)
            throw ArgumentError("Intel HEX has no end-of-file record");
        return {ImageFormat::Hex, settle(std::move(runs_))};
    }

private:
    std::span<const std::uint8_t> next_line() {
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
        throw ArgumentError(fmt::format("Intel HEX line {}: {}", line_, what));
    }

    // One record; true for the end-of-file record.
    bool record(std::span<const std::uint8_t> line) {
        if (line[0] != ':')
            bad("a record must start with ':'");
        if (line.size() < 11 || line.size() % 2 == 0)
            bad("record too short or of odd length");
        // The longest record: 255 data bytes and 5 of count, address, type and checksum.
        std::array<std::uint8_t, 260> buffer;
        const std::size_t n = line.size() / 2;
        if (n > buffer.size())
            bad("record too long");
        std::uint8_t sum = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const int hi = HEX_DIGITS[line[2 * i + 1]];
            const int lo = HEX_DIGITS[line[2 * i + 2]];
            if (hi < 0 || lo < 0)
                bad("not a hexadecimal digit");
            buffer[i] = static_cast<std::uint8_t>(hi * 16 + lo);
            sum = static_cast<std::uint8_t>(sum + buffer[i]);
        }
        const std::span<const std::uint8_t> bytes(buffer.data(), n);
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

    void add_data(std::int64_t address, std::span<const std::uint8_t> data) {
        if (data.empty())
            return;
        if (address + static_cast<std::int64_t>(data.size()) > ADDRESS_SPACE)
            bad("data beyond the 32-bit address space");
        if (runs_.empty() || runs_.back().end() != address) {
            runs_.push_back({address, {}});
            // Most files are one run: room for all the data two hex digits a byte can carry
            // saves growing it step by step.
            if (runs_.size() == 1)
                runs_.back().data.reserve(text_.size() / 2);
        }
        runs_.back().data.insert(runs_.back().data.end(), data.begin(), data.end());
    }

    std::span<const std::uint8_t> text_;
    std::size_t at_ = 0;
    std::size_t line_ = 0;
    std::int64_t upper_ = 0;
    std::vector<Segment> runs_;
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

Image read_elf(std::span<const std::uint8_t> bytes) {
    check_elf_header(bytes);
    const std::vector<ProgramHeader> headers = program_headers(bytes);
    const bool virtual_addresses = loads_at_virtual_addresses(headers);
    std::vector<Segment> runs;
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
        const auto from = bytes.begin() + h.offset;
        runs.push_back({address, {from, from + h.filesz}});
    }
    if (runs.empty())
        throw ArgumentError("ELF file has no loadable data");
    return {ImageFormat::Elf, settle(std::move(runs))};
}

ImageFormat detect_format(std::string_view file_name, std::span<const std::uint8_t> bytes) {
    if (ascii_lower(split_ext(file_name).ext) == ".bin")
        return ImageFormat::Bin;
    if (bytes.size() >= 4 && bytes[0] == 0x7F && bytes[1] == 'E' && bytes[2] == 'L' &&
        bytes[3] == 'F')
        return ImageFormat::Elf;
    if (!bytes.empty() && bytes[0] == ':')
        return ImageFormat::Hex;
    return ImageFormat::Bin;
}

Image read_image(const std::filesystem::path& path, std::int64_t bin_base) {
    const std::string name = path_text(path.filename());
    // Intel HEX spends almost three characters on a byte, and an ELF file carries symbols and
    // debug information beside the code.
    const bool bin_name = ascii_lower(split_ext(name).ext) == ".bin";
    const std::vector<std::uint8_t> bytes =
        read_file(path, static_cast<std::uint64_t>(bin_name ? MAX_IMAGE_SIZE : 4 * MAX_IMAGE_SIZE));
    try {
        switch (detect_format(name, bytes)) {
        case ImageFormat::Hex:
            return read_hex(bytes);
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
    return read_bin(bytes, bin_base);
}

} // namespace corvane::fw_image
