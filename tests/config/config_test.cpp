#include "common/text.hpp"
#include "config/config.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace corvane::config {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

struct SettingsTest : testing::Test {
    test::TempDir dir;
    Location where{dir.path(), "BENCH PC"};

    fs::path legacy(std::string_view name) {
        fs::create_directories(dir / "config");
        return dir.path() / "config" / name;
    }
};

TEST_F(SettingsTest, DefaultsWithoutAnyFile) {
    const Settings s = load_settings(where);
    EXPECT_EQ(s, DEFAULTS());
    ASSERT_EQ(s.size(), 45u);
    EXPECT_EQ(s.begin().key(), "openocd");
    EXPECT_EQ((--s.end()).key(), "window_mode");
    EXPECT_EQ(s["only_changed"], false);
    EXPECT_EQ(s["connect_under_reset"], false);
    EXPECT_EQ(s["ymodem_baud"], "115200");
    EXPECT_EQ(s["log_height"], "");
    EXPECT_EQ(s["appearance"], "System");
    EXPECT_EQ(s["window_mode"], "single");
    EXPECT_EQ(s["recent_firmware"], Settings::array());
    EXPECT_EQ(s["lock_after"], false);
    EXPECT_EQ(s["erase"], true);
    EXPECT_EQ(s["speed"], "4000");
}

// The golden file: order, indentation, escapes, UTF-8 as it is, no final newline.
TEST_F(SettingsTest, WritesTheFileByteForByte) {
    Settings s = DEFAULTS();
    s["openocd"] = "C:\\工具\\openocd.exe";
    s["scripts"] = "D:/tool chain/\"scripts\"";
    s["extra"] = "a\tb\x01\n";
    s["speed"] = 1000;
    s["verify"] = false;
    s["recent_firmware"] = {"D:/fw/固件.hex"};
    s["serial_start"] = "1000:2";
    s["lock_after"] = true;
    s["ymodem_trigger"] = "upgrade\\r\\n";
    s["unknown"] = "dropped";
    save_settings(s, where);
    const std::string nl =
#ifdef _WIN32
        "\r\n";
#else
        "\n";
#endif
    const std::string expected =
        "{" + nl + R"(  "openocd": "C:\\工具\\openocd.exe",)" + nl +
        R"(  "scripts": "D:/tool chain/\"scripts\"",)" + nl + R"(  "speed": 1000,)" + nl +
        R"(  "serial": "",)" + nl + R"(  "extra": "a\tb\u0001\n",)" + nl +
        R"(  "chip": "GD32E230F8",)" + nl + R"(  "probe": "DAPLink / CMSIS-DAP",)" + nl +
        R"(  "interface": "interface/cmsis-dap.cfg",)" + nl +
        R"(  "target": "target/gd32e23x.cfg",)" + nl + R"(  "flash_size": "0x10000",)" + nl +
        R"(  "firmware": "",)" + nl + R"(  "base": "0x08000000",)" + nl + R"(  "erase": true,)" +
        nl + R"(  "verify": false,)" + nl + R"(  "reset": true,)" + nl + R"(  "pad_in": "",)" + nl +
        R"(  "pad_out": "",)" + nl + R"(  "pad_align": "1024",)" + nl + R"(  "pad_byte": "0xFF",)" +
        nl + R"(  "bootloader": "",)" + nl + R"(  "app": "",)" + nl + R"(  "merge_out": "",)" + nl +
        R"(  "app_addr": "0x08002000",)" + nl + R"(  "flag_addr": "0x0800FFFC",)" + nl +
        R"(  "merge_flash": "0x10000",)" + nl + R"(  "flag_value": "0xEEEEEEEE",)" + nl +
        R"(  "recent_firmware": [)" + nl + R"(    "D:/fw/固件.hex")" + nl + "  ]," + nl +
        R"(  "production_image": "",)" + nl + R"(  "production_base": "0x08000000",)" + nl +
        R"(  "serial_start": "1000:2",)" + nl + R"(  "serial_at": "0x0800FC00",)" + nl +
        R"(  "serial_format": "u32le",)" + nl + R"(  "production_log": "",)" + nl +
        R"(  "production_ledger": "",)" + nl + R"(  "lock_after": true,)" + nl +
        R"(  "allow_repeat": false,)" + nl + R"(  "only_changed": false,)" + nl +
        R"(  "connect_under_reset": false,)" + nl + R"(  "ymodem_file": "",)" + nl +
        R"(  "ymodem_port": "",)" + nl + R"(  "ymodem_baud": "115200",)" + nl +
        R"(  "ymodem_trigger": "upgrade\\r\\n",)" + nl + R"(  "log_height": "",)" + nl +
        R"(  "appearance": "System",)" + nl + R"(  "window_mode": "single")" + nl + "}";
    const std::string first = read_text(where.settings_path());
    EXPECT_EQ(first, expected);
    save_settings(s, where);
    EXPECT_EQ(read_text(where.settings_path()), first);

    const Settings back = load_settings(where);
    EXPECT_EQ(back["openocd"], "C:\\工具\\openocd.exe");
    EXPECT_EQ(back["speed"], 1000); // a stored number stays a number
    EXPECT_EQ(value_text(back["speed"]), "1000");
    EXPECT_FALSE(back.contains("unknown"));
}

TEST_F(SettingsTest, InvalidUtf8InAStoredStringDoesNotStopTheSave) {
    Settings s = DEFAULTS();
    s["firmware"] = std::string("fw\xFF.bin");
    save_settings(s, where);
    EXPECT_EQ(load_settings(where)["firmware"], "fw\xEF\xBF\xBD.bin");
}

TEST_F(SettingsTest, KeepsStoredValuesAndIgnoresOtherKeys) {
    write_text(where.settings_path(), R"({"speed": 8000, "chip": "GD32E230F4", "extra_key": 1,
                                          "erase": false})");
    const Settings s = load_settings(where);
    EXPECT_EQ(s["speed"], 8000);
    EXPECT_EQ(s["chip"], "GD32E230F4");
    EXPECT_EQ(s["erase"], false);
    EXPECT_FALSE(s.contains("extra_key"));
    save_settings(s, where);
    EXPECT_EQ(read_text(where.settings_path()).find("extra_key"), std::string::npos);
}

TEST_F(SettingsTest, DamagedFilesAreIgnored) {
    for (const std::string& content :
         {std::string(""), std::string("{\"speed\": "), std::string("[1, 2]"),
          std::string("\"text\""), std::string("{\"speed\": \"1\",}"),
          std::string("// mine\n{\"speed\": \"1\"}"), std::string("{\"speed\": \"\xFF\"}")}) {
        write_text(where.settings_path(), content);
        const LoadResult loaded = load_settings_reporting(where);
        EXPECT_EQ(loaded.record, DEFAULTS()) << content;
        EXPECT_TRUE(loaded.damaged) << content;
        EXPECT_FALSE(loaded.unreadable) << content;
    }
    fs::remove(where.settings_path());
    fs::create_directory(where.settings_path()); // not a regular file
    EXPECT_EQ(load_settings(where), DEFAULTS());
}

// Nesting far beyond any settings file is refused by depth, before it can exhaust the stack
// (the parser and the value's own copy and destruction all recurse per level).
TEST_F(SettingsTest, DeeplyNestedFilesAreDamagedNotACrash) {
    for (const std::string& open : {std::string("["), std::string("{\"a\":")}) {
        std::string deep = "{\"speed\": ";
        for (int i = 0; i < 100000; ++i)
            deep += open;
        write_text(where.settings_path(), deep);
        EXPECT_EQ(load_settings(where), DEFAULTS());
    }
    const auto nested = [](int arrays) {
        return "{\"speed\": " + std::string(arrays, '[') + std::string(arrays, ']') + "}";
    };
    ASSERT_TRUE(parse_settings(nested(MAX_SETTINGS_DEPTH)));
    EXPECT_EQ(text_setting(*parse_settings(nested(MAX_SETTINGS_DEPTH)), key::speed), "4000");
    EXPECT_FALSE(parse_settings(nested(MAX_SETTINGS_DEPTH + 1)));
}

TEST(ParseSettings, TakesAnyByteBuffer) {
    EXPECT_EQ((*parse_settings(R"({"speed": "1"})"))["speed"], "1");
    for (std::string_view bytes :
         {std::string_view(""), std::string_view("\0\xFF", 2), std::string_view("[]"),
          std::string_view("{\"a\":1}x"), std::string_view("\xEF\xBB\xBF"),
          std::string_view("\xEF\xBB{}")})
        EXPECT_FALSE(parse_settings(bytes)) << bytes;
}

// Notepad saves UTF-8 with a byte-order mark; the file is the user's all the same.
TEST_F(SettingsTest, AByteOrderMarkIsSkipped) {
    write_text(where.settings_path(),
               "\xEF\xBB\xBF{\"speed\": \"1500\", \"chip\": \"GD32E230F4\"}");
    const LoadResult loaded = load_settings_reporting(where);
    EXPECT_FALSE(loaded.damaged);
    EXPECT_EQ(loaded.record["speed"], "1500");
    EXPECT_EQ(loaded.record["chip"], "GD32E230F4");
}

// A damaged file is copied whole before anything replaces it, and an earlier copy is never
// overwritten by a later one.
TEST_F(SettingsTest, ADamagedFileIsSetAsideWithoutLosingEarlierCopies) {
    const std::string first = "{\"speed\": \"1\",}", second = "// mine\n{}";
    write_text(where.settings_path(), first);
    const fs::path copy = set_aside_damaged(where);
    EXPECT_EQ(copy, dir.path() / "flash_gui_settings.json.bad");
    EXPECT_EQ(read_text(copy), first);
    EXPECT_EQ(read_text(where.settings_path()), first);

    write_text(where.settings_path(), second);
    const fs::path next = set_aside_damaged(where);
    EXPECT_NE(next, copy);
    EXPECT_EQ(read_text(next), second);
    EXPECT_EQ(read_text(copy), first);
}

// Values where they are used: a number stored for a text is its text; a boolean is its text in
// the window and the default for a run; what has no text form, or anything but a boolean for a
// flag, counts as the default.
TEST(Setting, WrongTypesAreTheirTextOrTheDefault) {
    Settings s = DEFAULTS();
    s["speed"] = 2000;
    s["serial"] = nullptr;
    s["extra"] = Settings::array({"init"});
    s["target"] = Settings::object();
    s["base"] = 134225920;
    s["pad_byte"] = true;
    s["erase"] = "false";
    s["verify"] = false;
    s["chip"] = "GD32E230F4";
    EXPECT_EQ(setting(s, key::speed), "2000");
    EXPECT_EQ(text_setting(s, key::serial), "");
    EXPECT_EQ(text_setting(s, key::extra), "");
    EXPECT_EQ(text_setting(s, key::target), "target/gd32e23x.cfg");
    EXPECT_EQ(text_setting(s, key::base), "134225920");
    EXPECT_EQ(setting(s, key::pad_byte), "true");
    EXPECT_EQ(text_setting(s, key::pad_byte), DEFAULTS()["pad_byte"]);
    s["serial"] = true;
    s["speed"] = false;
    EXPECT_EQ(text_setting(s, key::serial), "");
    EXPECT_EQ(text_setting(s, key::speed), value_text(DEFAULTS()["speed"]));
    EXPECT_EQ(setting(s, key::erase), true);
    EXPECT_EQ(setting(s, key::verify), false);
    EXPECT_EQ(text_setting(s, key::chip), "GD32E230F4");
    EXPECT_EQ(text_setting(Settings::object(), key::target), "target/gd32e23x.cfg");
}

// Keys are named only by their constants: a misspelt name is a compile error, not a failure
// at run time.
static_assert(!std::is_constructible_v<Key, const char*>);
static_assert(!std::is_constructible_v<Key, std::string_view>);

// The window keeps a field for each key; the file holds each key's default, in the same order.
TEST(Setting, EveryKeyHasItsDefaultInFileOrder) {
    std::vector<std::string> keys, defaults;
    for (const Key k : KEYS)
        keys.push_back(k.str());
    for (const auto& item : DEFAULTS().items())
        defaults.push_back(item.key());
    EXPECT_EQ(keys, defaults);
}

TEST_F(SettingsTest, AnUnreadableFileIsReportedAndNeverSavedOver) {
    // Too large to read holds for every user; a file without read permission for all but root.
    const std::string big = "{\"speed\": \"" + std::string(MAX_SETTINGS_BYTES, '1') + "\"}";
    write_text(where.settings_path(), big);
    const LoadResult loaded = load_settings_reporting(where);
    EXPECT_EQ(loaded.record, DEFAULTS());
    ASSERT_TRUE(loaded.unreadable);
    EXPECT_NE(loaded.unreadable->find(path_text(where.settings_path())), std::string::npos);
    save_settings(DEFAULTS(), where);
    EXPECT_EQ(read_text(where.settings_path()), big);
    // A damaged file is no such case: it reads fine and is replaced at the next save.
    write_text(where.settings_path(), "{\"speed\": ");
    EXPECT_FALSE(load_settings_reporting(where).unreadable);
    save_settings(DEFAULTS(), where);
    EXPECT_EQ(load_settings(where), DEFAULTS());
}

TEST_F(SettingsTest, LegacyFileOfThisComputerIsImportedWhileTheNewFileIsMissing) {
    write_text(legacy("flash_gui_BENCH_PC.json"), R"({"speed": "1111"})");
    write_text(legacy("flash_gui_A.json"), R"({"speed": "2222"})");
    EXPECT_EQ(_legacy_settings(where), dir.path() / "config" / "flash_gui_BENCH_PC.json");
    EXPECT_EQ(load_settings(where)["speed"], "1111");

    save_settings(load_settings(where), where);
    write_text(where.settings_path(), R"({"chip": "GD32E230C8"})");
    const Settings s = load_settings(where);
    EXPECT_EQ(s["speed"], "4000"); // the legacy file is no longer read
    EXPECT_EQ(s["chip"], "GD32E230C8");
    EXPECT_EQ(read_text(legacy("flash_gui_BENCH_PC.json")), R"({"speed": "1111"})");
}

TEST_F(SettingsTest, LegacyFallbackTakesTheFirstInSortedOrder) {
    write_text(legacy("flash_gui_B.json"), R"({"speed": "2"})");
    write_text(legacy("flash_gui_A.json"), R"({"speed": "1"})");
    write_text(legacy("other.json"), R"({"speed": "3"})");
    EXPECT_EQ(_legacy_settings(where), dir.path() / "config" / "flash_gui_A.json");
    EXPECT_EQ(load_settings(where)["speed"], "1");
}

// The host part replaces each character, not each byte: "测试" is two characters.
TEST_F(SettingsTest, LegacyHostPartIsMadeSafePerCharacter) {
    write_text(legacy("flash_gui_A.json"), R"({"speed": "1"})");
    write_text(legacy("flash_gui___.json"), R"({"speed": "2"})");
    write_text(legacy("flash_gui_x_y.json"), R"({"speed": "3"})");
    for (const auto& [host, file] : {std::pair{"测试", "flash_gui___.json"},
                                     {"x\u00E9y", "flash_gui_x_y.json"},
                                     {"x y", "flash_gui_x_y.json"}}) {
        const Location here{dir.path(), host};
        EXPECT_EQ(_legacy_settings(here), dir.path() / "config" / file) << host;
    }
}

TEST_F(SettingsTest, NoLegacyWithoutTheConfigFolder) {
    EXPECT_EQ(_legacy_settings(where), std::nullopt);
    fs::create_directory(dir / "config");
    EXPECT_EQ(_legacy_settings(where), std::nullopt);
}

TEST_F(SettingsTest, AFailedSaveIsSilentAndLeavesNothingBehind) {
    Settings s = DEFAULTS();
    // A directory where the temporary file would go cannot be written: the save fails.
    Location gone{dir / "missing-dir", "x"};
    EXPECT_NO_THROW(save_settings(s, gone));
    EXPECT_FALSE(fs::exists(gone.base_dir));
    // Renaming over a directory fails too; the old file's place keeps what it had.
    fs::remove(where.settings_path());
    fs::create_directory(where.settings_path());
    EXPECT_NO_THROW(save_settings(s, where));
    EXPECT_TRUE(fs::is_directory(where.settings_path()));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1);
}

TEST(ValueText, ShowsStoredValuesAsTheUserSeesThem) {
    EXPECT_EQ(value_text("0x10"), "0x10");
    EXPECT_EQ(value_text(4000), "4000");
    EXPECT_EQ(value_text(-2), "-2");
    EXPECT_EQ(value_text(true), "true");
    EXPECT_EQ(value_text(nullptr), "null");
}

} // namespace
} // namespace corvane::config
