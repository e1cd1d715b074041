#include "flash_gui/printer.hpp"

#include "common/platform.hpp"
#include "common/serial_port.hpp"
#include "fw_image/option_bytes.hpp"
#include "openocd_runner/commands.hpp"
#include "probes/probes.hpp"
#include "report/texts.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <iostream>

namespace corvane::flash_gui {

namespace ocd = openocd_runner;
using Json = nlohmann::ordered_json;

namespace {

// The cause and what to do, for the person at the terminal; stdout is flushed first so the
// two streams interleave in order.
void print_cause(Cause cause, std::string_view hint) {
    std::cout.flush();
    std::cerr << report::cause_line(cause) << '\n' << hint << '\n';
}

// Corvane's own lines about a device operation, for the person at the terminal: on stderr, so
// that a device operation's stdout stays OpenOCD's.
void print_notes(const std::vector<std::string>& notes) {
    if (notes.empty())
        return;
    std::cout.flush();
    for (const std::string& note : notes)
        std::cerr << note << '\n';
    std::cerr.flush();
}

// The progress line on a terminal's stderr, rewritten in place with \r; OpenOCD's lines on
// stdout and the result's lines are written with it out of the way.
class ProgressLine {
public:
    void show(const engine::Progress& p) {
        if (!terminal_)
            return;
        const auto now = engine::ProgressMeter::Clock::now();
        const engine::ProgressMeter::Reading reading = meter_.see(p, now);
        // A person reads no more than a few updates a second; the end of a phase always shows.
        const bool phase_end = p.done >= p.total;
        if (!text_.empty() && !phase_end && now - drawn_ < MIN_INTERVAL)
            return;
        text_ = reading.text;
        drawn_ = now;
        draw();
    }
    // Around any other output: the line goes, and comes back after it.
    void hide() const {
        if (text_.empty())
            return;
        // Spaces over every byte cover the line whatever the characters' widths.
        std::cerr << '\r' << std::string(text_.size(), ' ') << '\r' << std::flush;
    }
    void draw() const {
        if (!text_.empty())
            std::cerr << '\r' << text_ << std::flush;
    }
    void clear() {
        hide();
        text_.clear();
    }

private:
    static constexpr auto MIN_INTERVAL = std::chrono::milliseconds(100);
    const bool terminal_ = stderr_is_terminal();
    engine::ProgressMeter meter_;
    std::string text_;
    engine::ProgressMeter::Clock::time_point drawn_;
};

// Columns on a terminal: East Asian wide characters take two.
std::size_t display_width(std::string_view text) {
    std::size_t width = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if ((b & 0xC0) == 0x80)
            continue;
        // A three-byte sequence from U+1100 on is a CJK character, fullwidth form or the like.
        const bool wide = b >= 0xE1 && b < 0xF0;
        width += wide ? 2 : 1;
    }
    return width;
}

std::string padded(std::string_view text, std::size_t width) {
    const std::size_t have = display_width(text);
    return std::string(text) + std::string(have < width ? width - have : 0, ' ');
}

std::string probe_table(const std::vector<probes::Probe>& list) {
    std::vector<std::array<std::string, 6>> rows{
        {"类型", "协议", "VID:PID", "序列号", "产品", "USB 位置"}};
    for (const probes::Probe& p : list)
        rows.push_back({p.kind, p.protocol.empty() ? "-" : p.protocol,
                        probes::vid_pid(p.vid, p.pid), p.serial.empty() ? "-" : p.serial,
                        p.product.empty() ? "-" : p.product,
                        p.location.empty() ? "-" : p.location});
    std::array<std::size_t, 6> widths{};
    for (const auto& row : rows)
        for (std::size_t c = 0; c < row.size(); ++c)
            widths[c] = std::max(widths[c], display_width(row[c]));
    std::string out;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t c = 0; c < row.size(); ++c)
            line += c + 1 < row.size() ? padded(row[c], widths[c] + 2) : row[c];
        out += line + '\n';
    }
    return out;
}

// What to know about each probe and what the listing could not see, on stderr in both modes.
void print_probe_notes(const probes::Listing& listing) {
    std::cout.flush();
    for (const std::string& w : listing.warnings)
        std::cerr << w << '\n';
    // Under the probe's name, indented: a line such as a udev rule is copied whole.
    for (const probes::Probe& p : listing.probes) {
        if (p.notes.empty())
            continue;
        std::cerr << fmt::format("{} {} (USB {}):\n", p.kind,
                                 p.serial.empty() ? "(无序列号)" : p.serial,
                                 p.location.empty() ? "位置未知" : p.location);
        for (const std::string& note : p.notes)
            std::cerr << "  " << note << '\n';
    }
    std::cerr.flush();
}

class TextPrinter final : public Printer {
public:
    void toolchain(std::string_view exe, std::string_view source) override {
        std::cout << fmt::format("工具链: {}  ({})\n", exe, source) << std::flush;
    }
    void start(const engine::RunStart& s) override {
        std::cout << fmt::format("== {} ==\n命令: {}\n", s.title, ocd::display_cmd(s.cmd))
                  << std::flush;
    }
    void line(std::string_view text) override {
        // Flushed line by line: scripts and users watch a flash as it happens.
        progress_.hide();
        std::cout << text << '\n' << std::flush;
        progress_.draw();
    }
    void progress(const engine::Progress& p) override { progress_.show(p); }
    void note(std::string_view text) override {
        progress_.hide();
        print_notes({std::string(text)});
        progress_.draw();
    }
    // Stdout carries what OpenOCD said and nothing after it (scripts take its last line); the
    // verdict goes with the causes and hints.
    void device_result(const engine::OperationResult& r) override {
        const std::string_view title = engine::operation_row(r.operation).title;
        progress_.clear();
        std::cout.flush();
        print_notes(r.notes);
        if (r.verdict.ok()) {
            std::cerr << fmt::format("{} ({:.1f} s)\n", report::done_line(title), r.seconds)
                      << std::flush;
            if (!r.success_note.empty())
                std::cerr << r.success_note << '\n' << std::flush;
            return;
        }
        std::cerr << report::failed_line(title, r.verdict.status) << '\n';
        print_cause(r.verdict.cause, r.verdict.hint);
    }
    void version(const std::optional<std::string>& version_line, double) override {
        std::cout << version_line.value_or("无法获取版本") << '\n';
    }
    void pad_result(const PadOutcome& r) override {
        const fw_image::PadResult& s = r.sizes;
        std::cout << fmt::format("补齐完成: {}\n", r.output)
                  << fmt::format("  原始 {} B → 补齐后 {} B (+{}), 对齐 {} B\n", s.original_size,
                                 s.padded_size, s.padded_size - s.original_size, r.align);
    }
    void merge_result(const MergeOutcome& r) override {
        std::cout << fmt::format("拼接完成: {}\n", r.output)
                  << fmt::format("  Bootloader {} B @0x{:08X}\n", r.sizes.bootloader_size,
                                 fw_image::FLASH_BASE_DEFAULT)
                  << fmt::format("  Application {} B @0x{:08X}\n", r.sizes.app_size,
                                 r.sizes.app_addr)
                  << fmt::format("  Flag @0x{:08X}  镜像 {} B\n", r.sizes.flag_addr,
                                 r.sizes.output_size);
    }
    // Beside the run's output, not in it: stdout starts with the toolchain line or the title.
    void firmware(const engine::FirmwareInfo& f) override {
        std::cerr << engine::describe(f) << '\n' << std::flush;
    }
    void image_info(const ImageInfo& f) override {
        std::cout << fmt::format("文件: {}\n格式: {}\n", f.file, f.format);
        for (const ImageInfo::Segment& s : f.segments)
            std::cout << fmt::format("段 {}  CRC-32 0x{:08X}\n", fw_image::describe(s.extent, "B"),
                                     s.crc32);
        std::cout << fmt::format("总计: {} 段  {} B  CRC-32 0x{:08X}\n", f.segments.size(), f.size,
                                 f.crc32);
    }
    void ymodem_result(const transfer::SendResult& r) override {
        progress_.clear();
        if (!r.ok()) {
            failure({}, r.cause, r.message);
            return;
        }
        std::cout << fmt::format("发送完成: {} → {}\n", r.file, r.port)
                  << fmt::format("  {} B ({} 块), 重发 {} 次, {:.1f} s\n", r.bytes, r.blocks,
                                 r.retries, r.seconds)
                  << std::flush;
    }
    void port_list(std::span<const SerialPortInfo> ports) override {
        for (const SerialPortInfo& p : ports)
            std::cout << (p.description.empty() ? p.name : p.name + "  " + p.description) << '\n';
        if (ports.empty())
            std::cerr << "没有找到串口\n";
    }
    void probe_list(const probes::Listing& listing, double) override {
        if (!listing.probes.empty())
            std::cout << probe_table(listing.probes) << std::flush;
        print_probe_notes(listing);
        if (listing.probes.empty())
            std::cerr << "未找到烧录器\n";
    }
    // The message, then the cause and what to do, as --json carries them.
    void failure(std::string_view, Cause cause, std::string_view message) override {
        std::cout.flush();
        std::cerr << message << '\n';
        print_cause(cause, cause_info(cause).hint);
    }
    void usage_error(std::string_view) override {}

private:
    ProgressLine progress_;
};

// The inside of a JSON string. Lines reach us as valid UTF-8 (the job replaces invalid bytes),
// so only quotes, backslashes and control characters need escapes.
void append_json_text(std::string& out, std::string_view text) {
    std::size_t plain = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out.append(text.substr(plain, i - plain));
        plain = i + 1;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += fmt::format("\\u{:04x}", c);
        }
    }
    out.append(text.substr(plain));
}

Json optional_number(const auto& value) {
    return value ? Json(*value) : Json(nullptr);
}

std::string hex32(std::uint32_t value) {
    return fmt::format("0x{:08X}", value);
}

Json addresses(const std::vector<std::uint32_t>& pages) {
    Json list = Json::array();
    for (const std::uint32_t page : pages)
        list.push_back(hex32(page));
    return list;
}

double rounded_seconds(double seconds) {
    return std::round(seconds * 1000) / 1000;
}

Json result_object(std::string_view operation, int status, Cause cause, std::string_view hint,
                   double seconds) {
    Json j;
    j["event"] = "result";
    j["operation"] = operation.empty() ? Json(nullptr) : Json(operation);
    j["ok"] = status == 0;
    j["status"] = status;
    j["cause"] = cause == Cause::none ? Json(nullptr) : Json(cause_info(cause).id);
    j["hint"] = cause == Cause::none ? Json(nullptr) : Json(hint);
    j["seconds"] = rounded_seconds(seconds);
    return j;
}

// The option bytes as numbers, with the USER bits by name and the flash the write protection
// keeps.
Json option_bytes_json(const fw_image::OptionBytes& b, std::optional<std::int64_t> flash_size) {
    Json bits = Json::object();
    for (const fw_image::UserBit& bit : fw_image::USER_BITS)
        bits[std::string(bit.name)] = (b.user >> bit.bit) & 1u;
    return {{"spc", b.spc},
            {"read_protection", fw_image::spc_level(b.spc)},
            {"user", b.user},
            {"user_bits", bits},
            {"data0", b.data0},
            {"data1", b.data1},
            {"wp", b.wp},
            {"write_protected",
             fw_image::protected_ranges(b.wp, flash_size.value_or(fw_image::FLASH_SIZE_DEFAULT))},
            {"complements_ok", b.complements_ok}};
}

// What the operation learned, under names scripts can rely on.
void add_learned(Json& j, const engine::OperationResult& r) {
    const ocd::RunFacts& f = r.facts;
    using ocd::Operation;
    if (r.operation == Operation::detect) {
        j["device_id"] = f.device_id ? Json(fmt::format("0x{:08X}", *f.device_id)) : Json(nullptr);
        j["flash_size"] = optional_number(f.flash_size);
        j["read_protected"] = optional_number(f.read_protected);
    } else if (r.operation == Operation::flash) {
        j["file"] = r.file;
        j["bytes_written"] = optional_number(f.bytes_written);
        j["bytes_verified"] = optional_number(f.bytes_verified);
        // Only a flash of the changed pages counts pages.
        if (r.only_changed) {
            j["pages_written"] = optional_number(r.pages.pages_written);
            j["pages_total"] = optional_number(r.pages.pages_total);
        }
    } else if (r.operation == Operation::read) {
        j["file"] = r.file;
        j["bytes"] = optional_number(f.bytes_dumped);
        j["flash_size"] = optional_number(f.flash_size);
    } else if (r.operation == Operation::erase) {
        // The chip's flash, and what the erase covered of it.
        j["flash_size"] = optional_number(f.flash_size);
        j["bytes"] = r.verdict.ok()
                         ? optional_number(ocd::covered_size(r.operation, f, r.asked_size))
                         : Json(nullptr);
    } else if (r.operation == Operation::compare) {
        j["file"] = r.file;
        j["differing_pages"] = addresses(r.pages.differing_pages);
        j["first_difference"] =
            r.pages.first_difference ? Json(hex32(*r.pages.first_difference)) : Json(nullptr);
        j["pages_total"] = optional_number(r.pages.pages_total);
    } else if (r.operation == Operation::blank_check) {
        j["non_blank_pages"] = addresses(r.pages.non_blank_pages);
        j["pages_total"] = optional_number(r.pages.pages_total);
        j["flash_size"] = optional_number(f.flash_size);
    } else if (r.operation == Operation::option_bytes) {
        j["option_bytes"] =
            f.option_bytes
                ? option_bytes_json(fw_image::decode_option_bytes(*f.option_bytes), f.flash_size)
                : Json(nullptr);
    } else if (r.operation == Operation::unlock || r.operation == Operation::lock) {
        // The protection was already as asked, and the option bytes were left alone.
        j["already"] = r.verdict.ok() ? Json(f.protection_unchanged) : Json(nullptr);
    }
}

class JsonPrinter final : public Printer {
public:
    void toolchain(std::string_view exe, std::string_view source) override {
        emit({{"event", "toolchain"}, {"openocd", exe}, {"source", source}});
    }
    void start(const engine::RunStart& s) override {
        emit({{"event", "start"}, {"operation", s.name}, {"title", s.title}, {"command", s.cmd}});
    }
    void line(std::string_view text) override {
        // The one event a flood consists of: written without building a JSON object, into a
        // buffer that is reused from line to line.
        buffer_.assign(R"({"event":"line","text":")");
        append_json_text(buffer_, text);
        buffer_.append("\"}\n");
        std::cout.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
        std::cout.flush();
    }
    void progress(const engine::Progress& p) override {
        emit({{"event", "progress"},
              {"phase", engine::phase_name(p.phase)},
              {"done", p.done},
              {"total", p.total}});
    }
    void note(std::string_view text) override { print_notes({std::string(text)}); }
    void device_result(const engine::OperationResult& r) override {
        Json j = result_object(engine::operation_row(r.operation).name, r.verdict.status,
                               r.verdict.cause, r.verdict.hint, r.seconds);
        add_learned(j, r);
        // A stop that came as OpenOCD was finishing: what the chip holds is whole.
        if (r.verdict.cause == Cause::stopped)
            j["completed"] = r.verdict.completed;
        j["connect_under_reset"] = r.connect_under_reset;
        if (r.firmware) {
            j["format"] = r.firmware->format;
            j["size"] = r.firmware->size;
            j["crc32"] = hex32(r.firmware->crc32);
        }
        emit(j);
        print_notes(r.notes);
        if (!r.verdict.ok())
            print_cause(r.verdict.cause, r.verdict.hint);
    }
    void version(const std::optional<std::string>& version_line, double seconds) override {
        Json j = result_object("version", 0, Cause::none, {}, seconds);
        j["version"] = version_line ? Json(*version_line) : Json(nullptr);
        emit(j);
    }
    void pad_result(const PadOutcome& r) override {
        Json j = result_object("pad", 0, Cause::none, {}, r.seconds);
        j["input"] = r.input;
        j["output"] = r.output;
        j["input_size"] = r.sizes.original_size;
        j["output_size"] = r.sizes.padded_size;
        j["align"] = r.align;
        j["crc32"] = hex32(r.sizes.crc32);
        emit(j);
    }
    void merge_result(const MergeOutcome& r) override {
        Json j = result_object("merge", 0, Cause::none, {}, r.seconds);
        j["bootloader"] = r.bootloader;
        j["app"] = r.app;
        j["output"] = r.output;
        j["bootloader_size"] = r.sizes.bootloader_size;
        j["app_size"] = r.sizes.app_size;
        j["output_size"] = r.sizes.output_size;
        j["app_addr"] = fmt::format("0x{:08X}", r.sizes.app_addr);
        j["flag_addr"] = fmt::format("0x{:08X}", r.sizes.flag_addr);
        j["crc32"] = hex32(r.sizes.crc32);
        emit(j);
    }
    // Reported with the flash's result, so that a run's events stay toolchain, start, lines,
    // result.
    void firmware(const engine::FirmwareInfo&) override {}
    void image_info(const ImageInfo& f) override {
        Json j = result_object("info", 0, Cause::none, {}, 0);
        j["file"] = f.file;
        j["format"] = f.format;
        j["size"] = f.size;
        j["crc32"] = hex32(f.crc32);
        j["segments"] = Json::array();
        for (const ImageInfo::Segment& s : f.segments)
            j["segments"].push_back({{"address", fmt::format("0x{:08X}", s.extent.address)},
                                     {"size", s.extent.size},
                                     {"crc32", hex32(s.crc32)}});
        emit(j);
    }
    void ymodem_result(const transfer::SendResult& r) override {
        Json j = result_object("ymodem", r.status, r.cause, cause_info(r.cause).hint, r.seconds);
        j["file"] = r.file;
        j["port"] = r.port;
        j["name"] = r.name;
        j["file_size"] = r.file_size;
        j["bytes"] = r.bytes;
        j["blocks"] = r.blocks;
        j["retries"] = r.retries;
        if (!r.ok())
            j["message"] = r.message;
        emit(j);
        if (!r.ok())
            std::cerr << r.message << '\n';
    }
    void port_list(std::span<const SerialPortInfo> ports) override {
        Json j = result_object("list_ports", 0, Cause::none, {}, 0);
        j["ports"] = Json::array();
        for (const SerialPortInfo& p : ports)
            j["ports"].push_back({{"name", p.name}, {"description", p.description}});
        emit(j);
    }
    void probe_list(const probes::Listing& listing, double seconds) override {
        Json j = result_object("list_probes", 0, Cause::none, {}, seconds);
        j["probes"] = Json::array();
        for (const probes::Probe& p : listing.probes)
            j["probes"].push_back(
                {{"kind", p.kind},
                 {"protocol", p.protocol.empty() ? Json(nullptr) : Json(p.protocol)},
                 {"vid_pid", probes::vid_pid(p.vid, p.pid)},
                 {"serial", p.serial},
                 {"product", p.product},
                 {"location", p.location},
                 {"probe", p.profile},
                 {"interface", probes::interface_file(p.family)},
                 {"openable", p.openable},
                 {"shared_serial", p.shared_serial},
                 {"notes", p.notes}});
        j["warnings"] = listing.warnings;
        emit(j);
        print_probe_notes(listing);
    }
    void failure(std::string_view operation, Cause cause, std::string_view message) override {
        emit_failure(operation, 1, cause, message);
        std::cerr << message << '\n';
    }
    void usage_error(std::string_view message) override {
        emit_failure({}, 2, Cause::usage_error, message);
    }

private:
    std::string buffer_;
    static void emit_failure(std::string_view operation, int status, Cause cause,
                             std::string_view message) {
        Json j = result_object(operation, status, cause, cause_info(cause).hint, 0);
        j["message"] = message;
        emit(j);
    }
    static constexpr auto REPLACE = Json::error_handler_t::replace;
    static void emit(const Json& j) {
        std::cout << j.dump(-1, ' ', false, REPLACE) << '\n' << std::flush;
    }
};

} // namespace

Printer& printer_for(bool json) {
    static TextPrinter text;
    static JsonPrinter json_printer;
    if (json)
        return json_printer;
    return text;
}

std::string operation_name(const Options& args) {
    if (!args.pad.empty())
        return "pad";
    if (!args.merge.empty())
        return "merge";
    if (!args.info.empty())
        return "info";
    if (args.version)
        return "version";
    if (!args.production.empty())
        return "production";
    if (!args.export_log.empty())
        return "export_log";
    if (!args.ymodem.empty())
        return "ymodem";
    if (args.list_ports)
        return "list_ports";
    if (args.list_probes)
        return "list_probes";
    if (const auto operation = device_operation(args))
        return std::string(engine::operation_row(*operation).name);
    return "";
}

bool wants_json(const std::vector<std::string>& args) {
    for (const std::string& a : args) {
        if (a == "--")
            break;
        // Any unambiguous prefix counts, as for every long option; no other option starts
        // with "--j".
        if (a.size() >= 3 && std::string_view("--json").starts_with(a))
            return true;
    }
    return false;
}

} // namespace corvane::flash_gui
