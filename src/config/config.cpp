#include "config/config.hpp"

#include "common/file_io.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <vector>

namespace corvane::config {

namespace fs = std::filesystem;

const Settings& DEFAULTS() {
    static const Settings defaults = [] {
        Settings d = Settings::object();
        d["openocd"] = "";
        d["scripts"] = "";
        d["speed"] = "4000";
        d["serial"] = "";
        d["extra"] = "";
        d["chip"] = "GD32E230F8";
        d["probe"] = "DAPLink / CMSIS-DAP";
        d["interface"] = "interface/cmsis-dap.cfg";
        d["target"] = "target/gd32e23x.cfg";
        d["flash_size"] = "0x10000";
        d["firmware"] = "";
        d["base"] = "0x08000000";
        d["erase"] = true;
        d["verify"] = true;
        d["reset"] = true;
        d["pad_in"] = "";
        d["pad_out"] = "";
        d["pad_align"] = "1024";
        d["pad_byte"] = "0xFF";
        d["bootloader"] = "";
        d["app"] = "";
        d["merge_out"] = "";
        d["app_addr"] = "0x08002000";
        d["flag_addr"] = "0x0800FFFC";
        d["merge_flash"] = "0x10000";
        d["flag_value"] = "0xEEEEEEEE";
        return d;
    }();
    return defaults;
}

fs::path BASE_DIR() {
    return program_dir();
}

std::string Location::host_name_or_empty() {
    return host_name();
}

namespace {

std::string safe_host_part(const std::string& host) {
    std::string out = host;
    for (char& c : out) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
        if (!keep)
            c = '_';
    }
    return out;
}

std::optional<fs::path> first_legacy_match(const fs::path& folder) {
    std::vector<std::string> matches;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = path_text(it->path().filename());
        if (name.starts_with("flash_gui_") && name.ends_with(".json") &&
            name.size() >= std::string_view("flash_gui_.json").size() && is_file(it->path()))
            matches.push_back(path_text(it->path()));
    }
    if (matches.empty())
        return std::nullopt;
    return u8path(*std::min_element(matches.begin(), matches.end()));
}

void merge_source(Settings& record, const fs::path& source) {
    if (!is_file(source))
        return;
    try {
        const std::vector<std::uint8_t> bytes = read_file(source);
        // The parser would skip a byte-order mark; such a file is not plain UTF-8 JSON.
        if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF)
            return;
        const Settings stored = Settings::parse(bytes.begin(), bytes.end(), nullptr, true, false);
        if (!stored.is_object())
            return;
        for (const auto& [key, value] : DEFAULTS().items())
            if (stored.contains(key))
                record[key] = stored[key];
    } catch (...) {
        // A damaged or unreadable file is ignored as a whole; the defaults stand.
    }
}

} // namespace

std::optional<fs::path> _legacy_settings(const Location& where) {
    const fs::path folder = where.base_dir / "config";
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        return std::nullopt;
    const fs::path own = folder / u8path("flash_gui_" + safe_host_part(where.host) + ".json");
    if (is_file(own))
        return own;
    return first_legacy_match(folder);
}

Settings load_settings(const Location& where) {
    Settings record = DEFAULTS();
    if (!is_file(where.settings_path()))
        if (const auto legacy = _legacy_settings(where))
            merge_source(record, *legacy);
    merge_source(record, where.settings_path());
    return record;
}

std::string format_settings(const Settings& data) {
    Settings record = Settings::object();
    for (const auto& [key, value] : DEFAULTS().items())
        record[key] = data.is_object() && data.contains(key) ? data[key] : value;
    // Invalid UTF-8 in a stored string is written as U+FFFD rather than failing the save.
    std::string text = record.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
#ifdef _WIN32
    std::string crlf;
    for (char c : text)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    text = std::move(crlf);
#endif
    return text;
}

void save_settings(const Settings& data, const Location& where) {
    try {
        write_file_atomic(where.settings_path(), format_settings(data));
    } catch (...) {
        // Settings are a convenience: a read-only program directory just means none are kept.
    }
}

std::string value_text(const nlohmann::ordered_json& value) {
    if (value.is_string())
        return value.get<std::string>();
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace corvane::config
