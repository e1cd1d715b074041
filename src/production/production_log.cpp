#include "production/production_log.hpp"

#include "common/durable.hpp"
#include "common/error.hpp"
#include "common/file_io.hpp"
#include "common/text.hpp"
#include "fw_image/parse_int.hpp"

#include <fmt/format.h>

#include <ctime>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace corvane::production {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view BOM = "\xEF\xBB\xBF";
constexpr std::string_view CRLF = "\r\n";
constexpr std::size_t RESULT_COLUMN = 9;
constexpr std::size_t UNIQUE_ID_COLUMN = 3;

struct CsvText {
    std::vector<std::vector<std::string>> records;
    bool ends_in_quotes = false; // the text stops inside a quoted field
};

// RFC 4180, read tolerantly: LF alone ends a record as CR LF does, a quote inside an unquoted
// field is taken as it is, blank lines are no records.
CsvText parse_csv(std::string_view text) {
    CsvText out;
    std::vector<std::string> record;
    std::string field;
    bool quoted = false;
    bool in_quotes = false;
    auto end_field = [&] {
        record.push_back(std::move(field));
        field.clear();
        quoted = false;
    };
    auto end_record = [&] {
        end_field();
        if (record.size() > 1 || !record[0].empty())
            out.records.push_back(std::move(record));
        record.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_quotes) {
            if (c != '"')
                field += c;
            else if (i + 1 < text.size() && text[i + 1] == '"')
                field += text[++i];
            else
                in_quotes = false;
        } else if (c == '"' && field.empty() && !quoted) {
            in_quotes = quoted = true;
        } else if (c == ',') {
            end_field();
        } else if (c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            i += c == '\r';
            end_record();
        } else {
            field += c;
        }
    }
    out.ends_in_quotes = in_quotes;
    if (!field.empty() || quoted || !record.empty())
        end_record();
    return out;
}

std::string csv_field(std::string_view value) {
    const std::string text = sanitize_utf8(value);
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (const char c : text) {
        quoted += c;
        if (c == '"')
            quoted += '"';
    }
    return quoted + '"';
}

std::vector<std::string> header_fields() {
    return parse_csv(LOG_HEADER).records.front();
}

template <typename T> std::string optional_number(const std::optional<T>& value) {
    return value ? std::to_string(*value) : std::string();
}

std::string read_text(const fs::path& path) {
    const std::vector<std::uint8_t> bytes = read_file(path);
    return {bytes.begin(), bytes.end()};
}

std::string upper_hex(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'f')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

std::string_view without_bom(std::string_view text) {
    return text.starts_with(BOM) ? text.substr(BOM.size()) : text;
}

// Whether the text is a header torn by a crash: a part of it, or NUL bytes where a file system
// gave the file its length before its data.
bool torn_header(std::string_view body) {
    const std::string full = std::string(LOG_HEADER) + std::string(CRLF);
    const std::size_t line_end = body.find('\n');
    const std::string_view first = body.substr(0, line_end);
    return (line_end == std::string_view::npos && std::string_view(full).starts_with(body)) ||
           first.find('\0') != std::string_view::npos;
}

// The length of the log's complete part: a last row without its line end is cut. A row cut
// between its CR and LF is complete; a line end inside a quoted field ends no row.
std::size_t complete_length(std::string_view text) {
    bool in_quotes = false;
    std::size_t complete = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '"')
            in_quotes = !in_quotes;
        else if (!in_quotes && (text[i] == '\n' || (text[i] == '\r' && i + 1 == text.size())))
            complete = i + 1;
    }
    return complete;
}

// How many of rows are already the log's last ones, in order (written before a crash kept the
// ledger from noting it).
std::size_t already_there(std::string_view text, const std::vector<std::string>& rows) {
    for (std::size_t n = rows.size(); n > 0; --n) {
        std::string tail;
        for (std::size_t i = 0; i < n; ++i)
            tail += rows[i];
        if (text.ends_with(tail))
            return n;
    }
    return 0;
}

void refuse_other_than_file(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (fs::exists(status) && !fs::is_regular_file(status))
        throw FileError(fmt::format("{}: 不是普通文件 (设备、管道或文件夹), 不能用作生产记录。"
                                    "请换一个记录文件。",
                                    path_text(path)));
}

// A read-only log is found before the first board, not after it was programmed.
bool writable(const fs::path& path) {
#ifdef _WIN32
    std::error_code ec;
    return (fs::status(path, ec).permissions() & fs::perms::owner_write) != fs::perms::none;
#else
    return access(path.c_str(), W_OK) == 0;
#endif
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian), so that the offset between local
// and UTC time comes from the calendar alone, the same on every system.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::int64_t civil_seconds(const std::tm& t) {
    return days_from_civil(t.tm_year + 1900LL, static_cast<unsigned>(t.tm_mon + 1),
                           static_cast<unsigned>(t.tm_mday)) *
               86400 +
           t.tm_hour * 3600LL + t.tm_min * 60LL + t.tm_sec;
}

struct Broken {
    std::tm local{};
    std::tm utc{};
};

Broken broken_down(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    Broken b;
#ifdef _WIN32
    localtime_s(&b.local, &t);
    gmtime_s(&b.utc, &t);
#else
    localtime_r(&t, &b.local);
    gmtime_r(&t, &b.utc);
#endif
    return b;
}

} // namespace

std::string unique_id_text(const std::array<std::uint32_t, 3>& words) {
    return fmt::format("{:08X}{:08X}{:08X}", words[0], words[1], words[2]);
}

std::string local_timestamp(std::chrono::system_clock::time_point when) {
    const Broken b = broken_down(when);
    const std::int64_t offset_minutes = (civil_seconds(b.local) - civil_seconds(b.utc)) / 60;
    const std::int64_t magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", b.local.tm_year + 1900,
                       b.local.tm_mon + 1, b.local.tm_mday, b.local.tm_hour, b.local.tm_min,
                       b.local.tm_sec, offset_minutes < 0 ? '-' : '+', magnitude / 60,
                       magnitude % 60);
}

fs::path default_log_path(std::chrono::system_clock::time_point now) {
    const std::tm local = broken_down(now).local;
    return u8path(fmt::format("production-{:04}{:02}{:02}.csv", local.tm_year + 1900,
                              local.tm_mon + 1, local.tm_mday));
}

std::string log_row(const BoardRecord& b, std::string_view station, std::string_view local_time) {
    const std::string fields[] = {
        std::string(local_time),
        std::string(station),
        b.probe_serial,
        unique_id_text(b.unique_id),
        fmt::format("0x{:08X}", b.device_id),
        std::to_string(b.flash_size),
        b.image_file,
        fmt::format("0x{:08X}", b.image_crc32),
        optional_number(b.serial_number),
        b.passed ? "PASS" : "FAIL",
        b.passed ? std::string() : b.cause_id,
        optional_number(b.erase_ms),
        optional_number(b.program_ms),
        optional_number(b.verify_ms),
        optional_number(b.total_ms),
        CORVANE_VERSION,
    };
    std::string row;
    for (const std::string& f : fields) {
        if (&f != &fields[0])
            row += ',';
        row += csv_field(f);
    }
    return row + std::string(CRLF);
}

std::string whole_log(const std::vector<std::string>& rows) {
    std::string text = std::string(BOM) + std::string(LOG_HEADER) + std::string(CRLF);
    for (const std::string& row : rows)
        text += row;
    return text;
}

std::vector<LoggedRow> read_log_rows(const fs::path& path) {
    const std::string text = read_text(path);
    const CsvText csv = parse_csv(without_bom(text));
    const std::size_t columns = header_fields().size();
    std::vector<LoggedRow> rows;
    for (std::size_t i = 1; i < csv.records.size(); ++i) {
        const std::vector<std::string>& f = csv.records[i];
        if (f.size() != columns || (f[RESULT_COLUMN] != "PASS" && f[RESULT_COLUMN] != "FAIL"))
            continue;
        LoggedRow row;
        row.local_time = f[0];
        row.station = f[1];
        BoardRecord& r = row.record;
        r.probe_serial = f[2];
        const std::string uid = upper_hex(f[UNIQUE_ID_COLUMN]);
        for (std::size_t w = 0; w < 3 && uid.size() == 24; ++w)
            r.unique_id[w] = static_cast<std::uint32_t>(
                fw_image::parse_int("0x" + uid.substr(w * 8, 8)).value_or(0));
        r.device_id = static_cast<std::uint32_t>(fw_image::parse_int(f[4]).value_or(0));
        r.flash_size = fw_image::parse_int(f[5]).value_or(0);
        r.image_file = f[6];
        r.image_crc32 = static_cast<std::uint32_t>(fw_image::parse_int(f[7]).value_or(0));
        if (const auto n = fw_image::parse_int(f[8]); n && *n >= 0)
            r.serial_number = static_cast<std::uint64_t>(*n);
        r.passed = f[RESULT_COLUMN] == "PASS";
        r.cause_id = f[10];
        const auto ms = [&](std::size_t c) -> std::optional<std::int64_t> {
            return f[c].empty() ? std::nullopt : fw_image::parse_int(f[c]);
        };
        r.erase_ms = ms(11);
        r.program_ms = ms(12);
        r.verify_ms = ms(13);
        r.total_ms = ms(14);
        rows.push_back(std::move(row));
    }
    return rows;
}

void check_log(const fs::path& path) {
    refuse_other_than_file(path);
    std::error_code ec;
    if (!fs::exists(path, ec))
        return;
    if (!writable(path))
        throw FileError(
            fmt::format("{}: 生产记录文件是只读的, 无法追加。请去掉只读属性或换一个记录文件。",
                        path_text(path)));
    const std::string text = read_text(path);
    const std::string_view body = without_bom(text);
    if (body.empty() || torn_header(body))
        return;
    const CsvText csv = parse_csv(body);
    if (csv.records.empty() || csv.records.front() != header_fields())
        throw FileError(fmt::format(
            "{}: 该文件的表头与本版本的生产记录不同, 不能在其后追加。请换一个记录文件。\n"
            "应为: {}",
            path_text(path), LOG_HEADER));
}

ProductionLog::ProductionLog(fs::path path) : path_(std::move(path)) {
    check_log(path_);
    std::error_code ec;
    const std::string text = fs::exists(path_, ec) ? read_text(path_) : std::string();
    const std::string_view body = without_bom(text);
    const std::string fresh = whole_log({});
    if (body.empty()) {
        append_durable(path_, text.empty() ? fresh : fresh.substr(BOM.size()));
    } else if (torn_header(body)) {
        write_file_durable(path_, fresh);
        lost_rows_ = true;
    } else {
        append({});
    }
}

void ProductionLog::append(const std::vector<std::string>& rows) {
    refuse_other_than_file(path_);
    std::string text = read_text(path_);
    if (const std::size_t complete = complete_length(text); complete < text.size()) {
        text.resize(complete);
        write_file_durable(path_, text);
    } else if (text.ends_with('\r')) {
        append_durable(path_, "\n");
        text += '\n';
    }
    std::string missing;
    for (std::size_t i = already_there(text, rows); i < rows.size(); ++i)
        missing += rows[i];
    if (!missing.empty())
        append_durable(path_, missing);
}

} // namespace corvane::production
