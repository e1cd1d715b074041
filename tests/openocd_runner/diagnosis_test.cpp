// OpenOCD's output of a probe the system would not open, of an unpowered board and of a HID-only
// CMSIS-DAP, as recorded, read into a cause and a hint that says what to do.
#include "openocd_runner/classify.hpp"

#include <gmock/gmock.h>

#include <string>
#include <vector>

namespace corvane::openocd_runner {
namespace {

using testing::HasSubstr;
using testing::Not;

RunFacts read(const std::vector<std::string>& lines, HostSystem host) {
    RunReader reader(host);
    for (const std::string& line : lines)
        reader.see(line);
    return reader.facts();
}

struct Recorded {
    const char* what;
    HostSystem host;
    std::vector<std::string> lines;
    Cause cause;
    std::vector<std::string> in_hint;
};

const std::vector<Recorded> RECORDED = {
    {"CMSIS-DAP v2 without a udev rule",
     HostSystem::linux_like,
     {"Error: could not open device 0xc251:0xf001: Access denied (insufficient permissions)",
      "Error: unable to find a matching CMSIS-DAP device"},
     Cause::probe_busy,
     {"udev", "/etc/udev/rules.d/",
      "SUBSYSTEM==\"usb\", ATTRS{idVendor}==\"c251\", ATTRS{idProduct}==\"f001\", MODE=\"0666\"",
      "KERNEL==\"hidraw*\", ATTRS{idVendor}==\"c251\", ATTRS{idProduct}==\"f001\", MODE=\"0666\"",
      "udevadm control --reload-rules"}},
    {"CMSIS-DAP v1 whose hidraw node the user may not open",
     HostSystem::linux_like,
     {"Error: unable to open CMSIS-DAP device 0xd28:0x204",
      "Error: unable to find a matching CMSIS-DAP device"},
     Cause::probe_busy,
     {"udev", "ATTRS{idVendor}==\"0d28\", ATTRS{idProduct}==\"0204\""}},
    {"ST-Link without a udev rule",
     HostSystem::linux_like,
     {"Info : auto-selecting first available session transport \"hla_swd\".",
      "Error: libusb_open() failed with LIBUSB_ERROR_ACCESS", "Error: open failed"},
     Cause::probe_busy,
     {"udev", "ATTRS{idVendor}==\"0d28\"", "lsusb"}},
    {"CMSIS-DAP v2 without WinUSB",
     HostSystem::windows,
     {"Error: could not open device 0x0d28:0x0204: Operation not supported or unimplemented on "
      "this platform",
      "Error: unable to find a matching CMSIS-DAP device"},
     Cause::probe_busy,
     {"WinUSB", "Zadig", "List All Devices", "Replace Driver"}},
    {"ST-Link without its driver",
     HostSystem::windows,
     {"Error: libusb_open() failed with LIBUSB_ERROR_NOT_SUPPORTED", "Error: open failed"},
     Cause::probe_busy,
     {"WinUSB", "Zadig"}},
    {"ST-Link with an unpowered board",
     HostSystem::windows,
     {"Info : STLINK V2J29S7 (API v2) VID:PID 0483:3748", "Info : Target voltage: 0.003040",
      "Error: target voltage may be too low for reliable debugging",
      "Error: init mode failed (unable to connect to the target)"},
     Cause::target_not_answering,
     {"0.00 V", "低于 1.5 V", "目标板没有供电"}},
};

TEST(Diagnosis, RecordedOutputNamesTheCauseAndTheFix) {
    for (const Recorded& r : RECORDED) {
        const Verdict v = judge(read(r.lines, r.host), 1);
        EXPECT_EQ(v.cause, r.cause) << r.what;
        for (const std::string& part : r.in_hint)
            EXPECT_THAT(v.hint, HasSubstr(part)) << r.what;
    }
}

// A HID probe on Windows needs no driver: one that will not open is held by another program. A
// busy probe on Linux is no matter of rights.
TEST(Diagnosis, ABusyProbeKeepsTheBusyHint) {
    for (const auto& [host, line] :
         {std::pair{HostSystem::windows, "Error: unable to open CMSIS-DAP device 0xd28:0x204"},
          std::pair{HostSystem::linux_like, "Warn : could not claim interface: Resource busy"}}) {
        const Verdict v = judge(read({line}, host), 1);
        EXPECT_EQ(v.cause, Cause::probe_busy) << line;
        EXPECT_EQ(v.hint, cause_info(Cause::probe_busy).hint) << line;
    }
}

// A board with power gives no sign, whatever else fails.
TEST(Diagnosis, AMeasuredVoltageInRangeIsNoSign) {
    const Verdict v = judge(read({"Info : Target voltage: 3.245614",
                                  "Error: init mode failed (unable to connect to the target)"},
                                 HostSystem::linux_like),
                            1);
    EXPECT_EQ(v.cause, Cause::target_not_answering);
    EXPECT_THAT(v.hint, Not(HasSubstr("没有供电")));
}

TEST(Diagnosis, ACmsisDapIsHidOnlyWithoutItsV2OrNetworkInterface) {
    struct Case {
        std::vector<std::string> lines;
        bool hid;
    };
    const std::vector<Case> cases = {
        {{"Info : CMSIS-DAP: SWD supported", "Info : CMSIS-DAP: FW Version = 1.10",
          "Info : CMSIS-DAP: Interface Initialised (SWD)"},
         true},
        {{"Info : Using CMSIS-DAPv2 interface with VID:PID=0x0d28:0x0204, serial=0700000102",
          "Info : CMSIS-DAP: SWD supported", "Info : CMSIS-DAP: FW Version = 2.1.0"},
         false},
        {{"Info : CMSIS-DAP: Connecting to 127.0.0.1:4441 using TCP backend",
          "Info : CMSIS-DAP: FW Version = 2.1.0"},
         false},
        {{"Info : STLINK V2J29S7 (API v2) VID:PID 0483:3748"}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(read(c.lines, HostSystem::linux_like).cmsis_dap_hid, c.hid) << c.lines.front();
}

} // namespace
} // namespace corvane::openocd_runner
