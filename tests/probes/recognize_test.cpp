// The recognition table against the descriptors of real probes (and of devices that are not
// probes), as the USB scan hands them over.
#include "probes/probes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::test {
namespace {

using probes::Probe;
using probes::UsbDevice;
using probes::UsbInterface;
using testing::ElementsAre;
using testing::HasSubstr;

constexpr int MSC = 0x08, CDC = 0x02, CDC_DATA = 0x0A, HID = 0x03, VENDOR = 0xFF;

UsbInterface interface(int number, int klass, std::u16string name = {}, bool bulk_pair = false) {
    return {number, klass, 0, 0, std::move(name), bulk_pair};
}

UsbDevice usb(std::uint16_t vid, std::uint16_t pid, std::u16string manufacturer,
              std::u16string product, std::u16string serial, std::vector<UsbInterface> interfaces,
              std::string location) {
    UsbDevice d;
    d.vid = vid;
    d.pid = pid;
    d.manufacturer = std::move(manufacturer);
    d.product = std::move(product);
    d.serial = std::move(serial);
    d.interfaces = std::move(interfaces);
    d.location = std::move(location);
    return d;
}

// DAPLink firmware: mass storage, a serial port, CMSIS-DAP over HID (v1) and over bulk (v2).
UsbDevice daplink(std::u16string serial, std::string location) {
    return usb(0x0D28, 0x0204, u"ARM", u"DAPLink CMSIS-DAP", std::move(serial),
               {interface(0, MSC, {}, true), interface(1, CDC), interface(2, CDC_DATA, {}, true),
                interface(3, HID, u"CMSIS-DAP v1"), interface(4, VENDOR, u"CMSIS-DAP v2", true)},
               std::move(location));
}

// An ST-Link V2 whose serial descriptor holds 12 raw bytes, one in each UTF-16 unit.
UsbDevice stlink_v2_binary_serial() {
    return usb(0x0483, 0x3748, u"STMicroelectronics", u"STM32 STLink",
               {0x0055, 0x00FF, 0x006B, 0x0006, 0x0049, 0x0065, 0x0051, 0x0053, 0x0016, 0x0043,
                0x0001, 0x0087},
               // Its one interface starts with the bulk IN endpoint: no CMSIS-DAP pair.
               {interface(0, VENDOR, {}, false)}, "3-1");
}

struct Case {
    const char* what;
    UsbDevice device;
    const char* kind; // nullptr: not a probe
    const char* protocol = "";
    const char* serial = "";
};

std::vector<Case> cases() {
    return {
        {"DAPLink with v1 and v2",
         daplink(u"0240000034544e45001b00028aa9001e8d31000097969900", "1-2"), "CMSIS-DAP", "v2",
         "0240000034544e45001b00028aa9001e8d31000097969900"},
        {"ST-Link V2 with a binary serial", stlink_v2_binary_serial(), "ST-Link V2", "",
         "55FF6B064965515316430187"},
        {"ST-Link V2-1",
         usb(0x0483, 0x374B, u"STMicroelectronics", u"STM32 STLink", u"066DFF485550755187034646",
             {interface(0, VENDOR), interface(1, MSC, {}, true), interface(2, CDC),
              interface(3, CDC_DATA, {}, true)},
             "1-4"),
         "ST-Link V2-1", "", "066DFF485550755187034646"},
        {"STLINK-V3",
         usb(0x0483, 0x374E, u"STMicroelectronics", u"STLINK-V3", u"002F00283156501620323443",
             {interface(0, VENDOR)}, "1-5"),
         "ST-Link V3", "", "002F00283156501620323443"},
        {"J-Link",
         usb(0x1366, 0x0105, u"SEGGER", u"J-Link", u"000269402915",
             {interface(0, VENDOR, {}, true)}, "2-1"),
         "J-Link", "", "000269402915"},
        {"GD-Link (HID only)",
         usb(0x28E9, 0x058F, u"GigaDevice", u"GD-Link CMSIS-DAP", u"GD20170001",
             {interface(0, HID)}, "1-6"),
         "GD-Link", "v1", "GD20170001"},
        {"a HID-only CMSIS-DAP of another maker",
         usb(0xC251, 0xF002, u"Keil Software", u"LPC11U35 CMSIS-DAP", u"0001A0000000",
             {interface(0, HID), interface(1, CDC), interface(2, CDC_DATA, {}, true)}, "1-7"),
         "CMSIS-DAP", "v1", "0001A0000000"},
        {"a v2 CMSIS-DAP known only by its interface's name",
         usb(0x2E8A, 0x000C, u"Raspberry Pi", u"Debugprobe on Pico", u"E6614103E7728F24",
             {interface(0, VENDOR, u"CMSIS-DAP v2 Interface", true), interface(1, CDC),
              interface(2, CDC_DATA, {}, true)},
             "1-8"),
         "CMSIS-DAP", "v2", "E6614103E7728F24"},
        // OpenOCD takes no interface whose endpoints come IN first.
        {"an interface named CMSIS-DAP without the bulk pair",
         usb(0x1234, 0x5678, u"Maker", u"Widget", u"1", {interface(0, VENDOR, u"CMSIS-DAP")},
             "1-9"),
         nullptr},
        {"a GD32 board's USB serial example",
         usb(0x28E9, 0x018A, u"GigaDevice", u"GD32 Virtual ComPort", u"GD32XXX-3.0.0-7z8x9yer",
             {interface(0, CDC), interface(1, CDC_DATA, {}, true)}, "1-10"),
         nullptr},
        {"a keyboard",
         usb(0x046D, 0xC31C, u"Logitech", u"USB Keyboard", {},
             {interface(0, HID), interface(1, HID)}, "1-11"),
         nullptr},
        {"a USB serial adapter",
         usb(0x1A86, 0x7523, {}, u"USB Serial", {}, {interface(0, VENDOR, {}, false)}, "1-12"),
         nullptr},
    };
}

TEST(ProbeRecognition, RecordedDescriptorsOfRealDevices) {
    for (const Case& c : cases()) {
        const UsbDevice devices[] = {c.device};
        const std::vector<Probe> found = probes::recognize(devices, HostSystem::linux_like);
        if (!c.kind) {
            EXPECT_TRUE(found.empty()) << c.what << " taken for " << found.front().kind;
            continue;
        }
        ASSERT_EQ(found.size(), 1u) << c.what;
        const Probe& p = found.front();
        EXPECT_EQ(p.kind, c.kind) << c.what;
        EXPECT_EQ(p.protocol, c.protocol) << c.what;
        EXPECT_EQ(p.serial, c.serial) << c.what;
        EXPECT_EQ(p.vid, c.device.vid) << c.what;
        EXPECT_EQ(p.location, c.device.location) << c.what;
        EXPECT_FALSE(p.shared_serial) << c.what;
    }
}

TEST(ProbeRecognition, EachKindCarriesItsProbeAndInterface) {
    const UsbDevice devices[] = {daplink(u"A", "1-1"), stlink_v2_binary_serial(),
                                 usb(0x1366, 0x0101, {}, u"J-Link", u"123456", {}, "1-3"),
                                 usb(0x28E9, 0x058F, {}, {}, {}, {interface(0, HID)}, "1-4")};
    const std::vector<Probe> found = probes::recognize(devices, HostSystem::linux_like);
    ASSERT_EQ(found.size(), 4u);
    const auto row = [](const Probe& p) {
        return p.profile + " | " + std::string(probes::interface_file(p.family));
    };
    EXPECT_EQ(row(found[0]), "DAPLink / CMSIS-DAP | interface/cmsis-dap.cfg");
    EXPECT_EQ(row(found[1]), "ST-Link | interface/stlink.cfg");
    EXPECT_EQ(row(found[2]), "J-Link | interface/jlink.cfg");
    // Known by its id alone, strings unread: its HID interface says v1.
    EXPECT_EQ(row(found[3]), "GD-Link (CMSIS-DAP) | interface/cmsis-dap.cfg");
    EXPECT_EQ(found[3].protocol, "v1");
}

TEST(ProbeRecognition, OnlyAV1OnlyCmsisDapIsToldAboutV2) {
    const UsbDevice hid_only =
        usb(0xC251, 0xF002, {}, u"CMSIS-DAP", u"7", {interface(0, HID)}, "1-1");
    const UsbDevice devices[] = {hid_only, daplink(u"8", "1-2")};
    const std::vector<Probe> found = probes::recognize(devices, HostSystem::linux_like);
    ASSERT_EQ(found.size(), 2u);
    ASSERT_EQ(found[0].notes.size(), 1u);
    EXPECT_THAT(found[0].notes[0], HasSubstr("CMSIS-DAP v2 固件"));
    EXPECT_THAT(found[0].notes[0], HasSubstr("快数倍"));
    EXPECT_TRUE(found[1].notes.empty()); // speaks v1 too, but v2 is what OpenOCD takes
}

// Cheap DAPLinks all report one serial: --serial cannot choose, the port they sit in tells
// them apart; OpenOCD selects ST-Link and J-Link by port, CMSIS-DAP not.
TEST(ProbeRecognition, ProbesWithOneSerialAreFlaggedWithTheirPorts) {
    UsbDevice stlink_a = stlink_v2_binary_serial();
    UsbDevice stlink_b = stlink_v2_binary_serial();
    stlink_b.location = "3-2";
    const UsbDevice devices[] = {daplink(u"0001A0000000", "1-1.2"), daplink(u"0700000102", "1-1.4"),
                                 daplink(u"0001A0000000", "1-1.3"), stlink_a, stlink_b};
    const std::vector<Probe> found = probes::recognize(devices, HostSystem::linux_like);
    ASSERT_EQ(found.size(), 5u);
    EXPECT_TRUE(found[0].shared_serial);
    EXPECT_FALSE(found[1].shared_serial);
    EXPECT_TRUE(found[2].shared_serial);
    EXPECT_TRUE(found[1].notes.empty());
    for (const Probe* p : {&found[0], &found[2]}) {
        ASSERT_EQ(p->notes.size(), 2u);
        EXPECT_THAT(p->notes[0], HasSubstr("序列号 0001A0000000 与另外 1 个烧录器相同"));
        EXPECT_THAT(p->notes[0], HasSubstr("按 USB 位置区分: 1-1.2, 1-1.3"));
        EXPECT_THAT(p->notes[1], HasSubstr("不能按 USB 位置选择 CMSIS-DAP"));
    }
    EXPECT_TRUE(found[3].shared_serial);
    EXPECT_THAT(found[3].notes.back(), HasSubstr("adapter usb location 3-1"));
    EXPECT_THAT(found[4].notes.back(), HasSubstr("adapter usb location 3-2"));
}

TEST(ProbeRecognition, OneSerialOnProbesOfDifferentDriversIsNoClash) {
    const UsbDevice jlink = usb(0x1366, 0x0105, {}, u"J-Link", u"0001A0000000", {}, "2-1");
    const UsbDevice devices[] = {daplink(u"0001A0000000", "1-1"), jlink};
    for (const Probe& p : probes::recognize(devices, HostSystem::linux_like)) {
        EXPECT_FALSE(p.shared_serial) << p.kind;
        EXPECT_TRUE(p.notes.empty()) << p.kind;
    }
}

TEST(ProbeRecognition, AProbeThatCannotBeOpenedGetsTheFixOfItsSystem) {
    UsbDevice locked = daplink(u"0700000102", "1-2");
    locked.openable = false;
    locked.open_error = "LIBUSB_ERROR_ACCESS";
    const UsbDevice devices[] = {locked};

    const std::vector<Probe> on_linux = probes::recognize(devices, HostSystem::linux_like);
    ASSERT_EQ(on_linux.size(), 1u);
    EXPECT_FALSE(on_linux[0].openable);
    ASSERT_EQ(on_linux[0].notes.size(), 2u);
    EXPECT_THAT(on_linux[0].notes[0], HasSubstr("无法打开此烧录器 (LIBUSB_ERROR_ACCESS)"));
    EXPECT_THAT(on_linux[0].notes[0], HasSubstr("/etc/udev/rules.d/60-corvane-probes.rules"));
    EXPECT_EQ(on_linux[0].notes[1], R"(ATTRS{idVendor}=="0d28", ATTRS{idProduct}=="0204", )"
                                    R"(MODE="660", GROUP="plugdev", TAG+="uaccess")");

    const std::vector<Probe> on_windows = probes::recognize(devices, HostSystem::windows);
    ASSERT_EQ(on_windows.size(), 1u);
    EXPECT_THAT(on_windows[0].notes,
                ElementsAre(AllOf(HasSubstr("WinUSB"), HasSubstr("Zadig"),
                                  HasSubstr("\"DAPLink CMSIS-DAP\" (USB ID 0D28 0204)"))));
}

TEST(ProbeRecognition, StringsAreDecodedFromUtf16) {
    UsbDevice d = daplink(u"SN-\u00e9\u4e2d\U0001F600", "1-1");
    d.product = u"调试器 CMSIS-DAP";
    const UsbDevice devices[] = {d};
    const std::vector<Probe> found = probes::recognize(devices, HostSystem::linux_like);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].serial, "SN-\u00e9\u4e2d\U0001F600");
    EXPECT_EQ(found[0].product, "调试器 CMSIS-DAP");
}

// On Windows libusb cannot read a HID device's strings; hidapi gives them, interface by
// interface. Two DAPLinks with one serial must both be completed, not the first one twice.
TEST(HidMerge, CompletesEachDeviceOnceAndAddsWhatLibusbMissed) {
    const auto unread = [](std::string location) {
        UsbDevice d = usb(0x0D28, 0x0204, {}, {}, {}, {interface(3, HID)}, std::move(location));
        d.openable = false;
        d.open_error = "LIBUSB_ERROR_NOT_SUPPORTED";
        return d;
    };
    const probes::HidInterface hid[] = {
        {0x0D28, 0x0204, 3, u"0001A0000000", u"DAPLink CMSIS-DAP", u"ARM"},
        {0x0D28, 0x0204, 3, u"0001A0000000", u"DAPLink CMSIS-DAP", u"ARM"},
        {0xC251, 0xF002, 0, u"77", u"CMSIS-DAP", {}},
    };
    std::vector<UsbDevice> windows{unread("1-2"), unread("1-3")};
    probes::merge_hid(windows, hid, HostSystem::windows);
    ASSERT_EQ(windows.size(), 3u);
    for (const UsbDevice& d : windows) {
        EXPECT_TRUE(d.openable) << d.location;
        EXPECT_FALSE(d.product.empty()) << d.location;
    }
    const std::vector<Probe> found = probes::recognize(windows, HostSystem::windows);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].serial, "0001A0000000");
    EXPECT_EQ(found[1].serial, "0001A0000000");
    EXPECT_TRUE(found[0].shared_serial && found[1].shared_serial);
    EXPECT_EQ(found[2].protocol, "v1");
    EXPECT_EQ(found[2].location, ""); // seen by hidapi alone

    // On Linux a HID node needs the same permission libusb lacked.
    std::vector<UsbDevice> linux_devices{unread("1-2")};
    probes::merge_hid(linux_devices, std::span(hid).first(1), HostSystem::linux_like);
    ASSERT_EQ(linux_devices.size(), 1u);
    EXPECT_FALSE(linux_devices[0].openable);
    EXPECT_EQ(linux_devices[0].serial, u"0001A0000000");
}

} // namespace
} // namespace corvane::test
