// The USB buses as the probes' drivers in OpenOCD see them: libusb for the descriptors and
// the strings, hidapi for the strings of HID devices that libusb cannot open (on Windows every
// HID device; OpenOCD reaches CMSIS-DAP v1 through hidapi as well).
#include "probes/probes.hpp"

#include <fmt/format.h>
#include <hidapi.h>
#include <libusb.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <memory>

namespace corvane::probes {

namespace {

// A probe that does not answer a string request within this time is listed without the string.
constexpr unsigned STRING_TIMEOUT_MS = 300;
constexpr int CLASS_HUB = 0x09, CLASS_HID = 0x03, CLASS_VENDOR = 0xFF;

#ifdef __linux__
// The kernel gives a descriptor's string as UTF-8; the descriptors themselves are UTF-16.
std::u16string utf16_of_utf8(std::string_view text) {
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        const int extra = b < 0x80 ? 0 : b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : -1;
        char32_t c = extra == 0 ? b : extra == 1 ? b & 0x1F : extra == 2 ? b & 0x0F : b & 0x07;
        bool valid = extra >= 0 && i + static_cast<std::size_t>(extra) < text.size();
        for (int k = 1; valid && k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            valid = (next & 0xC0) == 0x80;
            c = (c << 6) | (next & 0x3F);
        }
        i += valid ? static_cast<std::size_t>(extra) + 1 : 1;
        if (!valid)
            c = 0xFFFD;
        if (c >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}
#endif

// hidapi's wide strings: UTF-16 on Windows, UTF-32 elsewhere.
std::u16string utf16_of_wide(const wchar_t* text) {
    std::u16string out;
    for (; text && *text; ++text) {
        const auto c = static_cast<char32_t>(*text);
        if (sizeof(wchar_t) == 2 || c < 0x10000) {
            out += static_cast<char16_t>(c);
        } else {
            out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        }
    }
    return out;
}

struct DeviceList {
    libusb_device** list = nullptr;
    ~DeviceList() {
        if (list)
            libusb_free_device_list(list, 1);
    }
};

struct Handle {
    libusb_device_handle* h = nullptr;
    ~Handle() {
        if (h)
            libusb_close(h);
    }
};

// A string descriptor's UTF-16 units as they came; empty when there is none or it does not
// come.
std::u16string read_string(libusb_device_handle* h, std::uint8_t index, std::uint16_t language) {
    if (index == 0)
        return {};
    std::array<unsigned char, 255> buf{};
    const int n = libusb_control_transfer(
        h, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
        static_cast<std::uint16_t>((LIBUSB_DT_STRING << 8) | index), language, buf.data(),
        static_cast<std::uint16_t>(buf.size()), STRING_TIMEOUT_MS);
    if (n < 2 || buf[1] != LIBUSB_DT_STRING)
        return {};
    const int length = std::min<int>(n, buf[0]);
    std::u16string out;
    for (int i = 2; i + 1 < length; i += 2)
        out += static_cast<char16_t>(buf[static_cast<std::size_t>(i)] |
                                     (buf[static_cast<std::size_t>(i) + 1] << 8));
    return out;
}

std::uint16_t first_language(libusb_device_handle* h) {
    const std::u16string languages = read_string(h, 0, 0);
    return languages.empty() ? 0x0409 : static_cast<std::uint16_t>(languages.front());
}

std::string location_of(libusb_device* dev) {
    std::array<std::uint8_t, 7> ports{};
    const int n = libusb_get_port_numbers(dev, ports.data(), static_cast<int>(ports.size()));
    std::string out = std::to_string(libusb_get_bus_number(dev));
    for (int i = 0; i < n; ++i)
        out += (i == 0 ? "-" : ".") + std::to_string(ports[static_cast<std::size_t>(i)]);
    return out;
}

bool bulk_pair(const libusb_interface_descriptor& alt) {
    if (alt.bNumEndpoints < 2)
        return false;
    const auto bulk = [&alt](int i, int direction) {
        const libusb_endpoint_descriptor& e = alt.endpoint[i];
        return (e.bmAttributes & 3) == LIBUSB_TRANSFER_TYPE_BULK &&
               (e.bEndpointAddress & 0x80) == direction;
    };
    return bulk(0, LIBUSB_ENDPOINT_OUT) && bulk(1, LIBUSB_ENDPOINT_IN);
}

struct Config {
    std::vector<UsbInterface> interfaces;
    std::vector<std::uint8_t> name_indexes; // each interface's string index
    int value = 1;
};

Config read_config(libusb_device* dev) {
    Config out;
    libusb_config_descriptor* cfg = nullptr;
    if (libusb_get_active_config_descriptor(dev, &cfg) != 0 &&
        libusb_get_config_descriptor(dev, 0, &cfg) != 0)
        return out;
    out.value = cfg->bConfigurationValue;
    for (int i = 0; i < cfg->bNumInterfaces; ++i) {
        if (cfg->interface[i].num_altsetting < 1)
            continue;
        const libusb_interface_descriptor& alt = cfg->interface[i].altsetting[0];
        out.interfaces.push_back({alt.bInterfaceNumber,
                                  alt.bInterfaceClass,
                                  alt.bInterfaceSubClass,
                                  alt.bInterfaceProtocol,
                                  {},
                                  bulk_pair(alt)});
        out.name_indexes.push_back(alt.iInterface);
    }
    libusb_free_config_descriptor(cfg);
    return out;
}

bool from_probe_maker(const UsbDevice& d) {
    for (const KindRule& rule : probe_kinds())
        for (const UsbId& id : rule.ids)
            if (id.vid == d.vid)
                return true;
    return false;
}

// Only what may be a probe is opened: a device of a probe maker, or one with a vendor or HID
// interface.
bool worth_opening(const UsbDevice& d) {
    return from_probe_maker(d) ||
           std::any_of(d.interfaces.begin(), d.interfaces.end(), [](const UsbInterface& i) {
               return i.klass == CLASS_VENDOR || i.klass == CLASS_HID;
           });
}

// The kernel keeps a device's strings in sysfs, readable without the device's permission.
void read_sysfs_strings(UsbDevice& d, int config_value) {
#ifdef __linux__
    const std::string base = "/sys/bus/usb/devices/" + d.location;
    const auto read = [](const std::string& path) {
        std::ifstream in(path);
        std::string line;
        std::getline(in, line);
        return utf16_of_utf8(line);
    };
    d.manufacturer = read(base + "/manufacturer");
    d.product = read(base + "/product");
    d.serial = read(base + "/serial");
    for (UsbInterface& i : d.interfaces)
        i.name = read(fmt::format("{}:{}.{}/interface", base, config_value, i.number));
#else
    (void)d;
    (void)config_value;
#endif
}

UsbDevice describe(libusb_device* dev, const libusb_device_descriptor& desc) {
    UsbDevice d;
    d.vid = desc.idVendor;
    d.pid = desc.idProduct;
    d.location = location_of(dev);
    const Config config = read_config(dev);
    d.interfaces = config.interfaces;
    if (!worth_opening(d))
        return d;
    Handle handle;
    if (const int rc = libusb_open(dev, &handle.h); rc != 0) {
        d.openable = false;
        d.open_error = libusb_error_name(rc);
        read_sysfs_strings(d, config.value);
        return d;
    }
    const std::uint16_t language = first_language(handle.h);
    d.manufacturer = read_string(handle.h, desc.iManufacturer, language);
    d.product = read_string(handle.h, desc.iProduct, language);
    d.serial = read_string(handle.h, desc.iSerialNumber, language);
    for (std::size_t i = 0; i < d.interfaces.size(); ++i)
        d.interfaces[i].name = read_string(handle.h, config.name_indexes[i], language);
    return d;
}

void scan_libusb(UsbScan& scan) {
    libusb_context* ctx = nullptr;
    if (const int rc = libusb_init(&ctx); rc != 0) {
        scan.warnings.push_back(fmt::format("无法访问 USB 总线 (libusb: {}): 只列出了 HID 烧录器",
                                            libusb_error_name(rc)));
        return;
    }
    const std::unique_ptr<libusb_context, void (*)(libusb_context*)> guard(ctx, libusb_exit);
    DeviceList devices;
    const ssize_t n = libusb_get_device_list(ctx, &devices.list);
    if (n < 0) {
        scan.warnings.push_back(fmt::format("无法列出 USB 设备 (libusb: {}): 只列出了 HID 烧录器",
                                            libusb_error_name(static_cast<int>(n))));
        return;
    }
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor desc{};
        if (libusb_get_device_descriptor(devices.list[i], &desc) != 0 ||
            desc.bDeviceClass == CLASS_HUB)
            continue;
        scan.devices.push_back(describe(devices.list[i], desc));
    }
}

// What hidapi says of each HID interface; libusb cannot open HID devices on Windows.
void add_hid_devices(UsbScan& scan) {
    if (hid_init() != 0) {
        scan.warnings.push_back("无法访问 HID 设备 (hidapi): CMSIS-DAP v1 烧录器可能没有列出");
        return;
    }
    hid_device_info* all = hid_enumerate(0, 0);
    std::vector<HidInterface> found;
    for (const hid_device_info* h = all; h; h = h->next)
        found.push_back({h->vendor_id, h->product_id, h->interface_number,
                         utf16_of_wide(h->serial_number), utf16_of_wide(h->product_string),
                         utf16_of_wide(h->manufacturer_string)});
    hid_free_enumeration(all);
    hid_exit();
    merge_hid(scan.devices, found);
}

} // namespace

UsbScan scan_usb() {
    UsbScan scan;
    scan_libusb(scan);
    add_hid_devices(scan);
    return scan;
}

} // namespace corvane::probes
