#include "cli_fixture.hpp"
#include "flash_gui/printer.hpp"
#include "probes/probes.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

namespace corvane::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using Json = nlohmann::json;
using ProbeCommand = CliTest;

// This machine has no probe attached.
TEST_F(ProbeCommand, NoProbeIsSaidAndIsNoFailure) {
    const RunResult text = run({"--list-probes"});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, "");
    EXPECT_THAT(text.err, HasSubstr("未找到烧录器"));

    const RunResult json = run({"--list-probes", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    const Json result = Json::parse(json.out);
    EXPECT_EQ(result["operation"], "list_probes");
    EXPECT_EQ(result["ok"], true);
    EXPECT_EQ(result["probes"], Json::array());
    EXPECT_TRUE(result["warnings"].is_array());
}

// "--list" has meant --list-ports since that came; only a longer prefix reaches the probes.
TEST_F(ProbeCommand, PrefixesKeepTheirMeaning) {
    const std::pair<std::vector<std::string>, std::string> asked[] = {
        {{"--list", "--json"}, "list_ports"},
        {{"--list-p", "--json"}, "list_ports"},
        {{"--list-pr", "--json"}, "list_probes"},
    };
    for (const auto& [args, operation] : asked) {
        const RunResult r = run(args);
        ASSERT_EQ(r.status, 0) << args.front() << r.err;
        EXPECT_EQ(Json::parse(r.out)["operation"], operation) << args.front();
    }
    const RunResult both = run({"--list-probes", "--list-ports"});
    EXPECT_EQ(both.status, 2);
    EXPECT_THAT(both.err, HasSubstr("excludes"));
}

probes::Listing two_probes() {
    probes::Probe dap;
    dap.kind = "CMSIS-DAP";
    dap.protocol = "v2";
    dap.vid = 0x0D28;
    dap.pid = 0x0204;
    dap.serial = "0001A0000000";
    dap.product = "DAPLink CMSIS-DAP";
    dap.location = "1-1.2";
    dap.profile = "DAPLink / CMSIS-DAP";
    dap.shared_serial = true;
    dap.notes = {"序列号相同"};
    probes::Probe stlink;
    stlink.kind = "ST-Link V2";
    stlink.family = probes::Family::stlink;
    stlink.vid = 0x0483;
    stlink.pid = 0x3748;
    stlink.serial = "55FF6B064965515316430187";
    stlink.product = "STM32 STLink";
    stlink.location = "3-1";
    stlink.profile = "ST-Link";
    stlink.openable = false;
    return {{dap, stlink}, {"无法访问 HID 设备"}};
}

TEST(ProbeListText, TableOnStdoutNotesOnStderr) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    flash_gui::printer_for(false).probe_list(two_probes(), 0.01);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out,
              "类型        协议  VID:PID    序列号                    产品               USB 位置\n"
              "CMSIS-DAP   v2    0d28:0204  0001A0000000              DAPLink CMSIS-DAP  1-1.2\n"
              "ST-Link V2  -     0483:3748  55FF6B064965515316430187  STM32 STLink       3-1\n");
    EXPECT_EQ(err, "无法访问 HID 设备\nCMSIS-DAP 0001A0000000 (USB 1-1.2):\n  序列号相同\n");
}

TEST(ProbeListJson, OneResultWithTheProbes) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    flash_gui::printer_for(true).probe_list(two_probes(), 0.01);
    const std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    const Json result = Json::parse(out);
    EXPECT_EQ(result["operation"], "list_probes");
    EXPECT_EQ(result["warnings"], Json::array({"无法访问 HID 设备"}));
    ASSERT_EQ(result["probes"].size(), 2u);
    const Json& dap = result["probes"][0];
    EXPECT_EQ(dap["kind"], "CMSIS-DAP");
    EXPECT_EQ(dap["protocol"], "v2");
    EXPECT_EQ(dap["vid_pid"], "0d28:0204");
    EXPECT_EQ(dap["serial"], "0001A0000000");
    EXPECT_EQ(dap["location"], "1-1.2");
    EXPECT_EQ(dap["probe"], "DAPLink / CMSIS-DAP");
    EXPECT_EQ(dap["interface"], "interface/cmsis-dap.cfg");
    EXPECT_EQ(dap["shared_serial"], true);
    EXPECT_THAT(dap["notes"], ElementsAre("序列号相同"));
    const Json& stlink = result["probes"][1];
    EXPECT_EQ(stlink["protocol"], nullptr);
    EXPECT_EQ(stlink["interface"], "interface/stlink.cfg");
    EXPECT_EQ(stlink["openable"], false);
}

} // namespace
} // namespace corvane::test
