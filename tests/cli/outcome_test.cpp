// How a command-line operation ends: the result line, the cause on stderr, and the same run as
// one JSON object per line for scripts.
#include "cli_fixture.hpp"

#include "common/text.hpp"
#include "openocd_runner/commands.hpp"
#include "recorded_openocd.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <sstream>

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using testing::EndsWith;
using testing::HasSubstr;
using testing::StartsWith;
using Args = std::vector<std::string>;
using Json = nlohmann::json;

// Every line of out as a JSON object; a line that is not one fails the test.
std::vector<Json> json_lines(const std::string& out) {
    std::vector<Json> objects;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        const Json j = Json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object()) {
            ADD_FAILURE() << "not a JSON object: " << line;
            continue;
        }
        objects.push_back(j);
    }
    return objects;
}

class Outcome : public CliTest {
protected:
    StandIn bundled{at("toolchain/openocd/bin/openocd.exe")};
    std::vector<std::string> no_path{"PATH=" + path_arg("empty-path")};

    Outcome() {
        fs::create_directories(at("toolchain/openocd/openocd/scripts"));
        fs::create_directories(at("empty-path"));
        write_bytes(at("app.bin"), pattern_bytes(2048));
    }
    RunResult run_device(const Args& args) const { return run(args, no_path); }

    // The JSON objects of a run: all of them parse, the last and only the last is the result.
    std::vector<Json> events(const RunResult& r) const {
        std::vector<Json> all = json_lines(r.out);
        EXPECT_FALSE(all.empty()) << r.err;
        for (std::size_t i = 0; i + 1 < all.size(); ++i)
            EXPECT_NE(all[i]["event"], "result") << all[i].dump();
        if (!all.empty()) {
            EXPECT_EQ(all.back()["event"], "result") << all.back().dump();
        }
        return all;
    }
};

class RecordedFailures : public Outcome, public testing::WithParamInterface<RecordedRun> {};

TEST_P(RecordedFailures, EndWithTheResultLineAndTheCause) {
    const RecordedRun& run = GetParam();
    SCOPED_TRACE(run.what);
    bundled.script(standin_replay(run));
    const int status = run.status == 0 ? 1 : run.status;

    const RunResult text = run_device({"--flash", "app.bin"});
    EXPECT_EQ(text.status, status);
    EXPECT_THAT(text.out, EndsWith(run.lines.back() + "\n"));
    const std::string verdict = "[失败] 烧录固件 (退出码 " + std::to_string(status) + ")\n";
    const std::string cause = std::string("原因: ") + run.label + " (" + run.cause + ")\n";
    EXPECT_THAT(text.err, HasSubstr(verdict + cause));

    const RunResult json = run_device({"--flash", "app.bin", "--json"});
    EXPECT_EQ(json.status, status);
    const std::vector<Json> all = events(json);
    std::vector<std::string> texts;
    for (const Json& j : all)
        if (j["event"] == "line")
            texts.push_back(j["text"]);
    // A chip that does not answer is tried once more under reset, and the stand-in answers
    // that try with the same lines.
    const bool retried = std::string_view(run.cause) == "target_not_answering";
    std::vector<std::string> expected = run.lines;
    if (retried)
        expected.insert(expected.end(), run.lines.begin(), run.lines.end());
    EXPECT_EQ(texts, expected);
    const Json& result = all.back();
    EXPECT_EQ(result["operation"], "flash");
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(result["status"], status);
    EXPECT_EQ(result["cause"], run.cause);
    EXPECT_TRUE(result["hint"].is_string() && !result["hint"].get<std::string>().empty());
    EXPECT_EQ(result["file"], "app.bin");
    const std::string reconnected =
        retried ? std::string(openocd_runner::RECONNECTED_UNDER_RESET) + "\n" : "";
    // The cause reaches stderr in both modes.
    EXPECT_THAT(json.err, StartsWith(reconnected + cause));
    // In text the verdict comes between Corvane's notes and the cause.
    EXPECT_THAT(text.err, EndsWith(json.err.substr(reconnected.size())));
    EXPECT_THAT(text.err, HasSubstr(reconnected + verdict));
}

INSTANTIATE_TEST_SUITE_P(Runs, RecordedFailures, testing::ValuesIn(recorded_failures()),
                         [](const testing::TestParamInfo<RecordedRun>& param) {
                             return "run" + std::to_string(param.index);
                         });

// A silent chip is tried once more, with the reset line held; a board the probe measured without
// power is not: holding its reset changes nothing, and the hint says what does.
TEST_F(Outcome, OnlyASilenceNothingExplainsIsTriedUnderReset) {
    const struct {
        std::string script;
        std::size_t runs;
        std::string in_hint;
    } cases[] = {
        {"line Error: Error connecting DP: cannot read IDR\nexit 1\n", 2, "复位线"},
        {"line Info : Target voltage: 0.003040\n"
         "line Error: init mode failed (unable to connect to the target)\nexit 1\n",
         1, "目标板没有供电"},
    };
    for (const auto& c : cases) {
        bundled.script(c.script);
        std::filesystem::remove(bundled.exe().parent_path() / "standin-args.txt");
        const RunResult r = run_device({"--detect", "--json"});
        const std::vector<std::vector<std::string>> runs = bundled.runs();
        ASSERT_EQ(runs.size(), c.runs) << c.script;
        EXPECT_EQ(std::count(runs.back().begin(), runs.back().end(),
                             std::string(openocd_runner::CONNECT_UNDER_RESET)),
                  c.runs == 2 ? 1 : 0);
        const Json result = json_lines(r.out).back();
        EXPECT_EQ(result["cause"], "target_not_answering");
        EXPECT_THAT(result["hint"].get<std::string>(), HasSubstr(c.in_hint));
        EXPECT_EQ(result["connect_under_reset"], c.runs == 2);
    }
}

TEST_F(Outcome, SuccessfulRunsReportWhatTheyLearned) {
    struct Case {
        Args args;
        std::string script;
        std::string title;
        Json learned;
        std::string said = {}; // Corvane's own lines after OpenOCD's, on stderr
    };
    const std::vector<Case> cases = {
        {{"--detect"},
         "line Info : device id = 0x19090410\nline Info : flash size = 32 KiB\n"
         "line read protection: off\nexit 0\n",
         "检测设备",
         {{"device_id", "0x19090410"}, {"flash_size", 32768}, {"read_protected", false}},
         "芯片 GD32E23x (0x19090410), Flash 32 KiB, 读保护: 关\n"},
        {{"--detect"},
         "exit 0\n",
         "检测设备",
         {{"device_id", nullptr}, {"flash_size", nullptr}, {"read_protected", nullptr}}},
        {{"--flash", "app.bin"},
         "line wrote 2048 bytes from file app.bin in 0.9s (2.207 KiB/s)\n"
         "line verified 2048 bytes in 0.02s (77.432 KiB/s)\nexit 0\n",
         "烧录固件",
         {{"file", "app.bin"}, {"bytes_written", 2048}, {"bytes_verified", 2048}}},
        {{"--read", "dump.bin"},
         "dump DATA\nline flash size = 64 KiB\nline dumped 65536 bytes in 0.92s (69.431 KiB/s)\n"
         "exit 0\n",
         "读取 Flash",
         {{"file", "dump.bin"}, {"bytes", 65536}, {"flash_size", 65536}},
         "已保存: dump.bin\n"},
        {{"--erase"}, "exit 0\n", "整片擦除", {{"flash_size", nullptr}, {"bytes", nullptr}}},
        {{"--erase", "--flash-size", "64k"},
         "line flash size = 16 KiB\nexit 0\n",
         "整片擦除",
         {{"flash_size", 16384}, {"bytes", 16384}},
         "芯片的 Flash 只有 16 KiB, 小于给定的 64 KiB: 擦除了整片 16 KiB\n"},
        {{"--lock"},
         "line read protection already on: unchanged\nexit 0\n",
         "设置读保护",
         {{"already", true}},
         "读保护已开启, 未改动\n"},
        {{"--reset"}, "exit 0\n", "复位芯片", Json::object()},
    };
    for (const Case& c : cases) {
        bundled.script(c.script);
        const RunResult text = run_device(c.args);
        EXPECT_EQ(text.status, 0) << text.err;
        EXPECT_THAT(text.out, testing::Not(HasSubstr("[完成]")));
        // Corvane's own notes, then the result line, all on stderr (after a flash's fingerprint).
        EXPECT_THAT(text.err, HasSubstr(c.said + "[完成] " + c.title + " ("));
        EXPECT_THAT(text.err, EndsWith(" s)\n"));

        Args json_args = c.args;
        json_args.push_back("--json");
        const RunResult json = run_device(json_args);
        EXPECT_EQ(json.status, 0);
        const std::vector<Json> all = events(json);
        ASSERT_GE(all.size(), 3u) << json.out; // toolchain, start, ..., result
        EXPECT_EQ(all[0]["event"], "toolchain");
        EXPECT_EQ(all[0]["source"], "内置");
        EXPECT_EQ(all[1]["event"], "start");
        EXPECT_EQ(all[1]["title"], c.title);
        EXPECT_EQ(all[1]["command"][0], path_text(bundled.exe()));
        Json result = all.back();
        EXPECT_EQ(result["ok"], true);
        EXPECT_EQ(result["status"], 0);
        EXPECT_EQ(result["cause"], nullptr);
        EXPECT_EQ(result["hint"], nullptr);
        EXPECT_TRUE(result["seconds"].is_number());
        for (const auto& [key, value] : c.learned.items())
            EXPECT_EQ(result[key], value) << c.args[0] << " " << key;
    }
}

// The dump is put in place before the result is told, so a dump that cannot be is the one
// result, a failure.
TEST_F(Outcome, ADumpThatCannotBePutInPlaceIsTheResult) {
    bundled.script("exit 0\n"); // OpenOCD ends well but leaves no dump
    const RunResult r = run_device({"--read", "dump.bin", "--json"});
    EXPECT_EQ(r.status, 1);
    const std::vector<Json> all = events(r);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back()["ok"], false);
    EXPECT_EQ(all.back()["cause"], "file_error");
    EXPECT_THAT(all.back()["hint"].get<std::string>(), StartsWith("无法保存结果: dump.bin: "));
    EXPECT_FALSE(fs::exists(at("dump.bin")));
}

TEST_F(Outcome, OddBytesStillMakeValidJson) {
    bundled.script("line tab\\there \\\"quoted\\\" back\\\\slash \\x01 \\xff end\nexit 0\n");
    const RunResult r = run_device({"--reset", "--json"});
    const std::vector<Json> all = events(r);
    ASSERT_EQ(all.size(), 4u) << r.out;
    EXPECT_EQ(all[2]["text"], "tab\there \"quoted\" back\\slash \x01 \xEF\xBF\xBD end");
}

TEST_F(Outcome, StopsAnswerInJsonToo) {
    write_bytes(at("bl.bin"), pattern_bytes(100));
    struct Case {
        Args args;
        std::string operation, cause, message;
    };
    const std::vector<Case> cases = {
        {{"--erase", "--flash-size", "0"}, "erase", "invalid_argument", "Flash 大小无效: 0"},
        {{"--detect", "--openocd", path_arg("nothing.exe")},
         "detect",
         "openocd_missing",
         "找不到 OpenOCD: " + path_arg("nothing.exe") +
             "\n可用 --openocd 指定, 或把内置工具链放在 exe 旁 toolchain/openocd/"},
        {{"--pad", "missing.bin"}, "pad", "file_error", "找不到输入文件: missing.bin"},
        {{"--merge", "bl.bin", "missing.bin"}, "merge", "file_error", "找不到文件: missing.bin"},
        {{"--info", "missing.bin"}, "info", "file_error", "找不到文件: missing.bin"},
    };
    for (const Case& c : cases) {
        Args args = c.args;
        args.push_back("--json");
        const RunResult r = run_device(args);
        EXPECT_EQ(r.status, 1) << c.operation;
        EXPECT_EQ(r.err, c.message + "\n");
        const std::vector<Json> all = events(r);
        ASSERT_FALSE(all.empty());
        const Json& result = all.back();
        EXPECT_EQ(result["operation"], c.operation);
        EXPECT_EQ(result["ok"], false);
        EXPECT_EQ(result["status"], 1);
        EXPECT_EQ(result["cause"], c.cause);
        EXPECT_EQ(result["message"], c.message);
    }
}

TEST_F(Outcome, UsageErrorsUnderJsonExitTwoWithAResult) {
    for (const Args& args : {Args{"--json", "--detect", "--erase"}, Args{"--js", "--bogus"},
                             Args{"--detect", "--erase", "--json"}, Args{"--pad", "--json"}}) {
        const RunResult r = run_device(args);
        EXPECT_EQ(r.status, 2) << args[1];
        EXPECT_THAT(r.err, HasSubstr("corvane: error: "));
        const std::vector<Json> all = events(r);
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0]["ok"], false);
        EXPECT_EQ(all[0]["status"], 2);
        EXPECT_EQ(all[0]["cause"], "usage_error");
        EXPECT_EQ(all[0]["operation"], nullptr);
        EXPECT_THAT(all[0]["message"].get<std::string>(), StartsWith("命令行参数有误: "));
        EXPECT_THAT(r.err, HasSubstr(all[0]["message"].get<std::string>()));
    }
    // Without --json a usage error keeps stdout empty.
    EXPECT_EQ(run_device({"--detect", "--erase"}).out, "");
}

TEST_F(Outcome, ImageOperationsAndVersionInJson) {
    write_bytes(at("bl.bin"), pattern_bytes(8192));
    write_bytes(at("fw.bin"), pattern_bytes(1000));
    bundled.script("err Open On-Chip Debugger 0.12.0 (stand-in)\\n\n");

    std::vector<Json> all = events(run_device({"--pad", "fw.bin", "--json"}));
    EXPECT_EQ(all.size(), 1u);
    EXPECT_EQ(all.back()["operation"], "pad");
    EXPECT_EQ(all.back()["ok"], true);
    EXPECT_EQ(all.back()["output"], "fw_pad.bin");
    EXPECT_EQ(all.back()["input_size"], 1000);
    EXPECT_EQ(all.back()["output_size"], 1024);
    EXPECT_EQ(read_bytes(at("fw_pad.bin")).size(), 1024u);

    all = events(run_device({"--merge", "bl.bin", "app.bin", "--json"}));
    EXPECT_EQ(all.size(), 1u);
    EXPECT_EQ(all.back()["operation"], "merge");
    EXPECT_EQ(all.back()["output"], "app_BL.bin");
    EXPECT_EQ(all.back()["bootloader_size"], 8192);
    EXPECT_EQ(all.back()["app_size"], 2048);
    EXPECT_EQ(all.back()["output_size"], 65536);
    EXPECT_EQ(all.back()["app_addr"], "0x08002000");
    EXPECT_EQ(all.back()["flag_addr"], "0x0800FFFC");

    all = events(run_device({"--version", "--json"}));
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["event"], "toolchain");
    EXPECT_EQ(all[1]["operation"], "version");
    EXPECT_EQ(all[1]["version"], "Open On-Chip Debugger 0.12.0 (stand-in)");
}

// Debian's OpenOCD with no probe attached, for each kind of probe: its own failure texts are
// named as no probe.
class RealOpenOcdOutcome : public CliTest {};

TEST_F(RealOpenOcdOutcome, NoProbeOfAnyKind) {
#ifdef _WIN32
    GTEST_SKIP() << "the installed OpenOCD is the build host's, not a Windows program";
#endif
    const fs::path openocd = "/usr/bin/openocd";
    const fs::path scripts = "/usr/share/openocd/scripts";
    if (!fs::exists(openocd) || !fs::is_directory(scripts))
        GTEST_SKIP() << "OpenOCD is not installed";
    for (const char* probe : {"cmsis-dap.cfg", "stlink.cfg", "jlink.cfg"}) {
        const RunResult r = run_program(exe,
                                        {"--detect", "--json", "--interface", probe, "--openocd",
                                         openocd.string(), "--scripts", scripts.string()},
                                        home.path());
        EXPECT_EQ(r.status, 1) << probe;
        EXPECT_THAT(r.err, StartsWith("原因: 未找到烧录器 (no_probe)\n")) << probe;
        const std::vector<Json> all = json_lines(r.out);
        ASSERT_FALSE(all.empty()) << probe;
        EXPECT_EQ(all.back()["cause"], "no_probe") << probe;
        EXPECT_EQ(all.back()["status"], 1) << probe;
    }
}

} // namespace
} // namespace corvane::test
