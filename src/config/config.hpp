#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::config {

// The settings record: an object of the DEFAULTS keys in their order. Stored values are kept as
// the JSON values they are; value_text shows any of them as the user would see it.
using Settings = nlohmann::ordered_json;

inline constexpr const char* SETTINGS_NAME = "flash_gui_settings.json";

struct key;

// A key of the settings record. Only the constants of `key` are keys, so a misspelt key does
// not compile.
class Key {
public:
    constexpr std::string_view name() const { return name_; }
    std::string str() const { return std::string(name_); }

private:
    friend struct key;
    explicit constexpr Key(std::string_view name) : name_(name) {}
    std::string_view name_;
};

struct key {
    static constexpr Key openocd{"openocd"};
    static constexpr Key scripts{"scripts"};
    static constexpr Key speed{"speed"};
    static constexpr Key serial{"serial"};
    static constexpr Key extra{"extra"};
    static constexpr Key chip{"chip"};
    static constexpr Key probe{"probe"};
    // Not "interface": Windows headers define that word as a macro.
    static constexpr Key interface_cfg{"interface"};
    static constexpr Key target{"target"};
    static constexpr Key flash_size{"flash_size"};
    static constexpr Key firmware{"firmware"};
    static constexpr Key base{"base"};
    static constexpr Key erase{"erase"};
    static constexpr Key verify{"verify"};
    static constexpr Key reset{"reset"};
    static constexpr Key pad_in{"pad_in"};
    static constexpr Key pad_out{"pad_out"};
    static constexpr Key pad_align{"pad_align"};
    static constexpr Key pad_byte{"pad_byte"};
    static constexpr Key bootloader{"bootloader"};
    static constexpr Key app{"app"};
    static constexpr Key merge_out{"merge_out"};
    static constexpr Key app_addr{"app_addr"};
    static constexpr Key flag_addr{"flag_addr"};
    static constexpr Key merge_flash{"merge_flash"};
    static constexpr Key flag_value{"flag_value"};
    // The firmware files used last, newest first: a list of paths.
    static constexpr Key recent_firmware{"recent_firmware"};
    // The production station: the image every board gets, where a .bin of it goes, the serial
    // numbers ("START[:STEP]", empty: none written) with their address and layout, the board
    // log (empty: the daily file in the working folder), read protection after a pass, and
    // whether a board already logged as passed may be programmed again.
    static constexpr Key production_image{"production_image"};
    static constexpr Key production_base{"production_base"};
    static constexpr Key serial_start{"serial_start"};
    static constexpr Key serial_at{"serial_at"};
    static constexpr Key serial_format{"serial_format"};
    static constexpr Key production_log{"production_log"};
    // The production ledger (empty: production.db in the log's folder).
    static constexpr Key production_ledger{"production_ledger"};
    static constexpr Key lock_after{"lock_after"};
    static constexpr Key allow_repeat{"allow_repeat"};
    // A flash from the window programs only the pages that differ from the firmware.
    static constexpr Key only_changed{"only_changed"};
    // Device operations connect with the chip's reset line held from their first try.
    static constexpr Key connect_under_reset{"connect_under_reset"};
    // 串口升级: the file sent over Y-Modem (empty: the firmware field's), the port, its baud
    // rate and the text that asks the running application for its bootloader.
    static constexpr Key ymodem_file{"ymodem_file"};
    static constexpr Key ymodem_port{"ymodem_port"};
    static constexpr Key ymodem_baud{"ymodem_baud"};
    static constexpr Key ymodem_trigger{"ymodem_trigger"};
    // The window as the user left it: the run log's height under the splitter (pixels, empty:
    // as the window chooses), the appearance ("Dark", "Light" or "System") and the mode
    // ("single" or "production").
    static constexpr Key log_height{"log_height"};
    static constexpr Key appearance{"appearance"};
    static constexpr Key window_mode{"window_mode"};
};

// Every key, in the settings file's order.
inline constexpr std::array KEYS{key::openocd,
                                 key::scripts,
                                 key::speed,
                                 key::serial,
                                 key::extra,
                                 key::chip,
                                 key::probe,
                                 key::interface_cfg,
                                 key::target,
                                 key::flash_size,
                                 key::firmware,
                                 key::base,
                                 key::erase,
                                 key::verify,
                                 key::reset,
                                 key::pad_in,
                                 key::pad_out,
                                 key::pad_align,
                                 key::pad_byte,
                                 key::bootloader,
                                 key::app,
                                 key::merge_out,
                                 key::app_addr,
                                 key::flag_addr,
                                 key::merge_flash,
                                 key::flag_value,
                                 key::recent_firmware,
                                 key::production_image,
                                 key::production_base,
                                 key::serial_start,
                                 key::serial_at,
                                 key::serial_format,
                                 key::production_log,
                                 key::production_ledger,
                                 key::lock_after,
                                 key::allow_repeat,
                                 key::only_changed,
                                 key::connect_under_reset,
                                 key::ymodem_file,
                                 key::ymodem_port,
                                 key::ymodem_baud,
                                 key::ymodem_trigger,
                                 key::log_height,
                                 key::appearance,
                                 key::window_mode};

// The keys with their defaults, in file order; erase, verify, reset, lock_after, allow_repeat,
// only_changed and connect_under_reset are booleans, the recent firmware a list.
const Settings& DEFAULTS();

// The program directory (directory of the running executable).
std::filesystem::path BASE_DIR();

// Where the settings live; tests give their own directory and host name.
struct Location {
    std::filesystem::path base_dir = BASE_DIR();
    std::string host = host_name_or_empty();

    static std::string host_name_or_empty();
    std::filesystem::path settings_path() const { return base_dir / SETTINGS_NAME; }
};

// A settings file is a few hundred bytes of one flat object; these bound what is read.
inline constexpr std::uint64_t MAX_SETTINGS_BYTES = 1 << 20;
inline constexpr int MAX_SETTINGS_DEPTH = 64;

// The JSON object in a settings file's bytes, or no value for anything else: not JSON, not an
// object, nesting deeper than MAX_SETTINGS_DEPTH. A leading byte-order mark (Notepad writes one)
// is skipped.
std::optional<Settings> parse_settings(std::string_view bytes);

// Never fails: unreadable, damaged or non-object files are skipped.
Settings load_settings(const Location& where = {});

struct LoadResult {
    Settings record;
    // Set when the settings file exists but cannot be read: the system's reason.
    std::optional<std::string> unreadable;
    // The settings file was read but holds no JSON object: its values are lost unless it is
    // set aside before the next save.
    bool damaged = false;
};
LoadResult load_settings_reporting(const Location& where = {});

// Copies a damaged settings file to "flash_gui_settings.json.bad" beside it (a time-stamped
// name when that is taken) and returns the copy's path. Throws when it cannot be copied.
std::filesystem::path set_aside_damaged(const Location& where = {});

// Never fails and never loses the previous file: written beside it and renamed over it, and
// not at all while the file is there but cannot be read.
void save_settings(const Settings& data, const Location& where = {});

// A stored value where it is used: a number or a boolean where a text belongs is taken as its
// text ("speed": 2000 is "2000"); what has no text form (null, an array, an object), or
// anything but a boolean for a flag, counts as the default.
nlohmann::ordered_json setting(const Settings& settings, Key key);
// A stored value as a run uses it: text as it is, a number as its text; a boolean where a text
// belongs counts as not stored, and so does anything else without a text form.
std::string text_setting(const Settings& settings, Key key);

// The older per-computer file to import while the settings file is missing.
std::optional<std::filesystem::path> _legacy_settings(const Location& where = {});

// The exact bytes of the settings file for a record (keys of DEFAULTS only, in their order).
std::string format_settings(const Settings& data);

// A stored value as the text a user sees: strings as they are, numbers in decimal, booleans as
// true/false, anything else as compact JSON.
std::string value_text(const nlohmann::ordered_json& value);

} // namespace corvane::config
