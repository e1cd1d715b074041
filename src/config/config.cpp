#include "config/config.hpp"

#include "common/file_io.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"
#include "fw_image/fw_image.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace corvane::config {

namespace fs = std::filesystem;

namespace {

// Addresses and words as the fields show them.
std::string hex_word(std::int64_t value) {
    return fmt::format("0x{:08X}", value);
}

constexpr std::string_view DEFAULT_CHIP = "GD32E230F8";

} // namespace

const Settings& DEFAULTS() {
    static const Settings defaults = [] {
        using k = key;
        Settings d = Settings::object();
        const auto set = [&d](Key key, nlohmann::ordered_json value) {
            d[key.str()] = std::move(value);
        };
        set(k::openocd, "");
        set(k::scripts, "");
        set(k::speed, "4000");
        set(k::serial, "");
        set(k::extra, "");
        set(k::chip, DEFAULT_CHIP);
        set(k::probe, "DAPLink / CMSIS-DAP");
        set(k::interface_cfg, "interface/cmsis-dap.cfg");
        set(k::target, fw_image::chip_target(DEFAULT_CHIP));
        set(k::flash_size, fw_image::chip_flash_size(DEFAULT_CHIP));
        set(k::firmware, "");
        set(k::base, hex_word(fw_image::FLASH_BASE_DEFAULT));
        set(k::erase, true);
        set(k::verify, true);
        set(k::reset, true);
        set(k::pad_in, "");
        set(k::pad_out, "");
        set(k::pad_align, "1024");
        set(k::pad_byte, "0xFF");
        set(k::bootloader, "");
        set(k::app, "");
        set(k::merge_out, "");
        set(k::app_addr, hex_word(fw_image::APP_ADDR_DEFAULT));
        set(k::flag_addr, hex_word(fw_image::FLAG_ADDR_DEFAULT));
        set(k::merge_flash, fw_image::chip_flash_size(DEFAULT_CHIP));
        set(k::flag_value, hex_word(fw_image::FLAG_VALUE_DEFAULT));
        set(k::recent_firmware, nlohmann::ordered_json::array());
        set(k::production_image, "");
        set(k::production_base, hex_word(fw_image::FLASH_BASE_DEFAULT));
        set(k::serial_start, "");
        set(k::serial_at, "0x0800FC00");
        set(k::serial_format, "u32le");
        set(k::production_log, "");
        set(k::production_ledger, "");
        set(k::lock_after, false);
        set(k::allow_repeat, false);
        set(k::only_changed, false);
        set(k::connect_under_reset, false);
        set(k::ymodem_file, "");
        set(k::ymodem_port, "");
        set(k::ymodem_baud, "115200");
        set(k::ymodem_trigger, "");
        set(k::log_height, "");
        set(k::appearance, "System");
        set(k::window_mode, "single");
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

// One "_" for each character outside the safe set: a Chinese character is one character,
// however many bytes its UTF-8 takes.
std::string safe_host_part(const std::string& host) {
    std::string out;
    for (char c : host) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80 && byte < 0xC0)
            continue; // continuation byte of a character already replaced
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
        out += keep ? c : '_';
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

struct SourceState {
    std::optional<std::string> unreadable; // the system's reason
    bool damaged = false;                  // read, but no JSON object in it
};

SourceState merge_source(Settings& record, const fs::path& source) {
    if (!is_file(source))
        return {};
    std::vector<std::uint8_t> bytes;
    try {
        bytes = read_file(source, MAX_SETTINGS_BYTES);
    } catch (const std::exception& e) {
        return {e.what(), false};
    }
    const auto stored =
        parse_settings(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!stored)
        return {std::nullopt, true};
    for (const auto& [key, value] : DEFAULTS().items())
        if (stored->contains(key))
            record[key] = (*stored)[key];
    return {};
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

std::optional<Settings> parse_settings(std::string_view bytes) {
    // RFC 8259 lets a parser ignore a byte-order mark, and Notepad writes one.
    if (bytes.starts_with("\xEF\xBB\xBF"))
        bytes.remove_prefix(3);
    // The settings are one flat object; anything nested deeper than this is not a settings
    // file, and refusing it early keeps a hostile file from exhausting the stack.
    const nlohmann::ordered_json::parser_callback_t depth_guard =
        [](int depth, nlohmann::ordered_json::parse_event_t, nlohmann::ordered_json&) {
            if (depth > MAX_SETTINGS_DEPTH)
                throw std::length_error("settings nested too deeply");
            return true;
        };
    try {
        Settings stored = Settings::parse(bytes.begin(), bytes.end(), depth_guard, true, false);
        if (stored.is_object())
            return stored;
    } catch (const std::exception&) {
        // A damaged file is ignored as a whole; the defaults stand.
    }
    return std::nullopt;
}

LoadResult load_settings_reporting(const Location& where) {
    LoadResult result{DEFAULTS(), std::nullopt};
    if (!is_file(where.settings_path()))
        if (const auto legacy = _legacy_settings(where))
            merge_source(result.record, *legacy);
    SourceState state = merge_source(result.record, where.settings_path());
    result.unreadable = std::move(state.unreadable);
    result.damaged = state.damaged;
    return result;
}

fs::path set_aside_damaged(const Location& where) {
    const fs::path source = where.settings_path();
    const std::vector<std::uint8_t> bytes = read_file(source, MAX_SETTINGS_BYTES);
    fs::path copy = source;
    copy += ".bad";
    // An earlier copy may hold other lost settings: it is never replaced.
    std::error_code ec;
    for (int n = 2; fs::symlink_status(copy, ec).type() != fs::file_type::not_found; ++n) {
        if (ec && ec != std::errc::no_such_file_or_directory)
            throw fs::filesystem_error("无法检查文件", copy, ec);
        if (n > 1000)
            throw std::runtime_error("已有太多 .bad 备份文件");
        copy = source;
        copy += fmt::format(".{}.bad", n);
    }
    write_file_atomic(copy, std::string(bytes.begin(), bytes.end()));
    return copy;
}

Settings load_settings(const Location& where) {
    return load_settings_reporting(where).record;
}

nlohmann::ordered_json setting(const Settings& settings, Key key) {
    const auto def = DEFAULTS().find(key.str());
    if (def == DEFAULTS().end()) // a key constant without its default
        throw std::logic_error("no default for settings key " + key.str());
    const auto stored = settings.is_object() ? settings.find(key.str()) : settings.end();
    if (stored == settings.end())
        return *def;
    if (stored->type() == def->type())
        return *stored;
    if (def->is_string() && (stored->is_number() || stored->is_boolean()))
        return value_text(*stored);
    return *def;
}

std::string text_setting(const Settings& settings, Key key) {
    const nlohmann::ordered_json value = setting(settings, key);
    // true is no serial number, speed or file name: as text it would reach OpenOCD as "true".
    if (const auto stored = settings.is_object() ? settings.find(key.str()) : settings.end();
        stored != settings.end() && stored->is_boolean() && !value.is_boolean())
        return value_text(DEFAULTS().at(key.str()));
    return value_text(value);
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

namespace {

// A settings file that is there but cannot be read holds the user's settings all the same.
bool unreadable(const fs::path& file) {
    if (!is_file(file))
        return false;
    try {
        read_file(file, MAX_SETTINGS_BYTES);
        return false;
    } catch (const std::exception&) {
        return true;
    }
}

} // namespace

void save_settings(const Settings& data, const Location& where) {
    try {
        if (unreadable(where.settings_path()))
            return;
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
