#include "production/production_log.hpp"

#include "common/durable.hpp"
#include "common/error.hpp"
#include "common/file_io.hpp"
#include "common/text.hpp"

#include <fmt/format.h>

#include <ctime>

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

std::string row_text(const BoardRecord& b, std::string_view station,
                     std::chrono::system_clock::time_point when) {
    const std::string fields[] = {
        local_timestamp(when),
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
    for (const std::string& f : fields)
        row += (row.empty() ? "" : ",") + csv_field(f);
    return row + std::string(CRLF);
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

// What a row cut short needs so that the next row starts on its own line: the closing quote of
// a quoted field it stops in, the line end it lacks.
std::string_view repair_for(std::string_view body, const CsvText& csv) {
    if (csv.ends_in_quotes)
        return "\"\r\n";
    if (body.ends_with('\r'))
        return "\n";
    return body.ends_with('\n') ? "" : CRLF;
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

ProductionLog::ProductionLog(fs::path path, std::string station)
    : path_(std::move(path)), station_(std::move(station)) {
    std::error_code ec;
    const std::string text = fs::exists(path_, ec) ? read_text(path_) : std::string();
    const std::string_view body = without_bom(text);
    if (body.empty()) {
        append_durable(path_, std::string(text.empty() ? BOM : "") + std::string(LOG_HEADER) +
                                  std::string(CRLF));
        return;
    }
    const CsvText csv = parse_csv(body);
    if (csv.records.empty() || csv.records.front() != header_fields())
        throw FileError(fmt::format(
            "{}: 该文件的表头与本版本的生产记录不同, 不能在其后追加。请换一个记录文件。\n"
            "应为: {}",
            path_text(path_), LOG_HEADER));
    if (const std::string_view repair = repair_for(body, csv); !repair.empty())
        append_durable(path_, repair);
}

void ProductionLog::append(const BoardRecord& board, std::chrono::system_clock::time_point when) {
    append_durable(path_, row_text(board, station_, when));
}

std::set<std::string> ProductionLog::passed_unique_ids() const {
    const std::string text = read_text(path_);
    const CsvText csv = parse_csv(without_bom(text));
    const std::size_t columns = header_fields().size();
    std::set<std::string> passed;
    for (std::size_t i = 1; i < csv.records.size(); ++i) {
        const std::vector<std::string>& row = csv.records[i];
        // A row cut short by a crash says nothing sure about its board.
        if (row.size() == columns && row[RESULT_COLUMN] == "PASS")
            passed.insert(upper_hex(row[UNIQUE_ID_COLUMN]));
    }
    return passed;
}

} // namespace corvane::production
