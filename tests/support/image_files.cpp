#include "image_files.hpp"

#include "test_support.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>

namespace corvane::test {

namespace {

std::string hex_record(std::uint16_t offset, std::uint8_t type,
                       const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(data.size()),
                                    static_cast<std::uint8_t>(offset >> 8),
                                    static_cast<std::uint8_t>(offset), type};
    bytes.insert(bytes.end(), data.begin(), data.end());
    unsigned sum = 0;
    std::string line = ":";
    char buf[3];
    for (std::uint8_t b : bytes) {
        sum += b;
        std::snprintf(buf, sizeof buf, "%02X", b);
        line += buf;
    }
    std::snprintf(buf, sizeof buf, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
    return line + buf + "\n";
}

void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

} // namespace

void write_intel_hex(const std::filesystem::path& path, std::uint32_t address,
                     const std::vector<std::uint8_t>& data) {
    std::string text;
    std::uint32_t upper = ~0u;
    for (std::size_t i = 0; i < data.size(); i += 16) {
        const std::uint32_t at = address + static_cast<std::uint32_t>(i);
        if (at >> 16 != upper) {
            upper = at >> 16;
            text += hex_record(
                0, 4, {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)});
        }
        const std::size_t n = std::min<std::size_t>(16, data.size() - i);
        text += hex_record(static_cast<std::uint16_t>(at & 0xFFFF), 0,
                           std::vector<std::uint8_t>(data.begin() + static_cast<long>(i),
                                                     data.begin() + static_cast<long>(i + n)));
    }
    text += ":00000001FF\n";
    write_text(path, text);
}

std::vector<std::uint8_t> elf32_arm(const std::vector<ElfSegment>& segments) {
    constexpr std::uint32_t header_size = 52, phdr_size = 32;
    const auto count = static_cast<std::uint32_t>(segments.size());
    std::vector<std::uint8_t> out(16, 0);
    const std::uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1 /*32-bit*/, 1 /*LE*/, 1 /*version*/};
    std::copy(std::begin(ident), std::end(ident), out.begin());
    put16(out, 2);  // executable
    put16(out, 40); // ARM
    put32(out, 1);
    put32(out, segments.empty() ? 0 : segments.front().vaddr | 1); // entry, Thumb
    put32(out, header_size); // program headers follow the header
    put32(out, 0);           // no section headers
    put32(out, 0x05000200);  // EABI5, soft float
    put16(out, header_size);
    put16(out, phdr_size);
    put16(out, count);
    put16(out, 40);
    put16(out, 0);
    put16(out, 0);
    // The data after the program headers, at 0x100 while they fit below it.
    const std::uint32_t data_start = std::max<std::uint32_t>(0x100, header_size + count * phdr_size);
    std::uint32_t data_offset = data_start;
    for (const ElfSegment& s : segments) {
        const auto size = static_cast<std::uint32_t>(s.data.size());
        put32(out, s.type);
        put32(out, data_offset);
        put32(out, s.vaddr);
        put32(out, s.paddr);
        put32(out, size);
        put32(out, s.memsz != 0 ? s.memsz : size);
        put32(out, 5); // read + execute
        put32(out, 4);
        data_offset += size;
    }
    out.resize(data_start, 0);
    for (const ElfSegment& s : segments)
        out.insert(out.end(), s.data.begin(), s.data.end());
    return out;
}

// An executable with one loadable segment and no sections: all OpenOCD's loader reads.
void write_elf32_arm(const std::filesystem::path& path, std::uint32_t address,
                     const std::vector<std::uint8_t>& data) {
    write_bytes(path, elf32_arm({{1, address, address, data, 0}}));
}

} // namespace corvane::test
