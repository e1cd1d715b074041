#pragma once

#include "common/platform.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::probes {

// One interface of a USB device's configuration, as its descriptors give it.
struct UsbInterface {
    int number = 0;
    int klass = 0, subclass = 0, protocol = 0;
    std::u16string name;    // its string descriptor, empty when it has none or it was unread
    bool bulk_pair = false; // its first two endpoints are bulk OUT, then bulk IN
};

// What the USB bus says about one attached device. Strings are the descriptors' UTF-16 code
// units as they came, so that a serial number given as binary stays what it was.
struct UsbDevice {
    std::uint16_t vid = 0, pid = 0;
    std::u16string manufacturer, product, serial;
    std::vector<UsbInterface> interfaces;
    std::string location; // "1-4.2": the bus, then the port on each hub down to the device
    bool openable = true; // the system let us open it, as OpenOCD will have to
    std::string open_error;
};

// A HID interface as hidapi reports it.
struct HidInterface {
    std::uint16_t vid = 0, pid = 0;
    int number = 0;
    std::u16string serial, product, manufacturer;
};

// Completes the devices libusb saw with what hidapi says of their HID interfaces (strings
// libusb could not read; on Windows, that the device opens, as OpenOCD's HID backend opens it),
// and adds the HID devices libusb did not see.
void merge_hid(std::vector<UsbDevice>& devices, std::span<const HidInterface> hid,
               HostSystem platform = HOST_SYSTEM);

// The OpenOCD driver a probe is spoken through.
enum class Family { cmsis_dap, stlink, jlink };

struct UsbId {
    std::uint16_t vid = 0;
    std::optional<std::uint16_t> pid; // none: every product of the vendor
};

// One kind of probe and how it is recognised. A device is of the first kind that takes it:
// by VID:PID alone (ids), or by carrying CMSIS-DAP's marks (an interface named "CMSIS-DAP"
// with a bulk pair: v2; a HID interface on a device whose product names "CMSIS-DAP": v1)
// together with the vendor (dap_ids), a word of its product name (dap_product), or nothing
// more (any_dap).
struct KindRule {
    std::string_view kind;
    Family family;
    std::string_view profile; // the window's probe name
    std::span<const UsbId> ids;
    std::span<const UsbId> dap_ids;
    std::string_view dap_product;
    bool any_dap = false;
};

std::span<const KindRule> probe_kinds();

// An attached probe as the listing shows it.
struct Probe {
    // "CMSIS-DAP", "GD-Link", "ST-Link V2", "ST-Link V2-1", "ST-Link V3", "J-Link"
    std::string kind;
    Family family = Family::cmsis_dap;
    std::string profile;  // the window's probe name ("DAPLink / CMSIS-DAP")
    std::string protocol; // CMSIS-DAP's "v2" (USB bulk) or "v1" (HID); empty for the others
    std::uint16_t vid = 0, pid = 0;
    std::string serial; // as --serial and OpenOCD's "adapter serial" take it
    std::string product;
    std::string location;
    bool openable = true;
    bool shared_serial = false;     // another listed probe has the same serial
    std::vector<std::string> notes; // in Chinese: what to know and what to do
};

// The OpenOCD interface file of a family.
std::string_view interface_file(Family family);

// "0d28:0204"
std::string vid_pid(std::uint16_t vid, std::uint16_t pid);

// The probes among the devices, in the devices' order, with their notes; a pure function of
// the descriptors, so recorded descriptors of real probes test it.
std::vector<Probe> recognize(std::span<const UsbDevice> devices, HostSystem platform = HOST_SYSTEM);

struct Listing {
    std::vector<Probe> probes;
    std::vector<std::string> warnings; // what could not be looked at, in Chinese
};

// The devices on this machine's USB buses (libusb, strings completed by hidapi).
struct UsbScan {
    std::vector<UsbDevice> devices;
    std::vector<std::string> warnings;
};
UsbScan scan_usb();

// Every debug probe attached to this machine.
Listing list_probes();

} // namespace corvane::probes
