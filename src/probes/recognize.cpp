#include "probes/probes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <utility>

namespace corvane::probes {

namespace {

constexpr std::uint16_t ST = 0x0483, SEGGER = 0x1366, GIGADEVICE = 0x28E9, ARM = 0x0D28;
constexpr int CLASS_HID = 0x03, CLASS_VENDOR = 0xFF;

constexpr std::array<UsbId, 1> STLINK_V2{{{ST, 0x3748}}};
constexpr std::array<UsbId, 2> STLINK_V2_1{{{ST, 0x374B}, {ST, 0x3752}}};
constexpr std::array<UsbId, 7> STLINK_V3{{{ST, 0x374D},
                                          {ST, 0x374E},
                                          {ST, 0x374F},
                                          {ST, 0x3753},
                                          {ST, 0x3754},
                                          {ST, 0x3755},
                                          {ST, 0x3757}}};
constexpr std::array<UsbId, 1> JLINK{{{SEGGER, std::nullopt}}};
constexpr std::array<UsbId, 1> GDLINK{{{GIGADEVICE, 0x058F}}};
constexpr std::array<UsbId, 1> GIGADEVICE_ANY{{{GIGADEVICE, std::nullopt}}};
constexpr std::array<UsbId, 1> DAPLINK{{{ARM, 0x0204}}};

// The ST-Link product ids are OpenOCD's (interface/stlink.cfg). A GigaDevice id alone does not
// make a GD-Link: the chips' own USB examples use it too.
constexpr std::array<KindRule, 6> KINDS{{
    {"ST-Link V2", Family::stlink, "ST-Link", STLINK_V2, {}, {}, false},
    {"ST-Link V2-1", Family::stlink, "ST-Link", STLINK_V2_1, {}, {}, false},
    {"ST-Link V3", Family::stlink, "ST-Link", STLINK_V3, {}, {}, false},
    {"J-Link", Family::jlink, "J-Link", JLINK, {}, {}, false},
    {"GD-Link", Family::cmsis_dap, "GD-Link (CMSIS-DAP)", GDLINK, GIGADEVICE_ANY, "GD-Link", false},
    {"CMSIS-DAP", Family::cmsis_dap, "DAPLink / CMSIS-DAP", DAPLINK, {}, {}, true},
}};

bool contains(const std::u16string& text, std::u16string_view word) {
    return text.find(word) != std::u16string::npos;
}

bool matches(std::span<const UsbId> ids, const UsbDevice& d) {
    return std::any_of(ids.begin(), ids.end(), [&d](const UsbId& id) {
        return id.vid == d.vid && (!id.pid || *id.pid == d.pid);
    });
}

// OpenOCD's cmsis-dap driver takes an interface named "CMSIS-DAP" whose first endpoints are a
// bulk pair, of the vendor class (or none, as KitProg3 has it).
bool speaks_v2(const UsbDevice& d) {
    return std::any_of(d.interfaces.begin(), d.interfaces.end(), [](const UsbInterface& i) {
        return i.bulk_pair && contains(i.name, u"CMSIS-DAP") &&
               (i.klass == CLASS_VENDOR || i.klass == 0);
    });
}

bool has_class(const UsbDevice& d, int klass, bool bulk_pair = false) {
    return std::any_of(d.interfaces.begin(), d.interfaces.end(), [&](const UsbInterface& i) {
        return i.klass == klass && (!bulk_pair || i.bulk_pair);
    });
}

// Over HID, OpenOCD takes a device whose product string names CMSIS-DAP.
bool speaks_v1(const UsbDevice& d) {
    return contains(d.product, u"CMSIS-DAP") && has_class(d, CLASS_HID);
}

bool takes(const KindRule& rule, const UsbDevice& d) {
    if (matches(rule.ids, d))
        return true;
    const bool dap = speaks_v2(d) || speaks_v1(d);
    if (!dap)
        return false;
    const std::u16string word(rule.dap_product.begin(), rule.dap_product.end());
    return rule.any_dap || matches(rule.dap_ids, d) || (!word.empty() && contains(d.product, word));
}

// Marks first; a device known by its id whose strings could not be read is judged by its
// interfaces' classes.
std::string protocol_of(const UsbDevice& d) {
    if (speaks_v2(d))
        return "v2";
    if (speaks_v1(d))
        return "v1";
    if (has_class(d, CLASS_VENDOR, true))
        return "v2";
    return has_class(d, CLASS_HID) ? "v1" : "";
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string utf8(std::u16string_view units) {
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        const bool high = u >= 0xD800 && u < 0xDC00;
        if (high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
            append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else {
            append_utf8(out, u >= 0xD800 && u < 0xE000 ? char32_t(0xFFFD) : char32_t(u));
        }
    }
    return out;
}

bool printable_ascii(std::u16string_view units) {
    return std::all_of(units.begin(), units.end(),
                       [](char16_t u) { return u >= 0x20 && u < 0x7F; });
}

// An ST-Link V2 whose firmware sends its 12 serial bytes as they are, one byte to each UTF-16
// unit: OpenOCD compares the serial given with those bytes in upper-case hex, so that is the
// text that selects it.
std::string serial_text(const UsbDevice& d, Family family) {
    constexpr std::size_t BINARY_STLINK_UNITS = 12;
    if (family == Family::stlink && !printable_ascii(d.serial) &&
        d.serial.size() == BINARY_STLINK_UNITS) {
        std::string hex;
        for (const char16_t u : d.serial)
            hex += fmt::format("{:02X}", u & 0xFF);
        return hex;
    }
    return utf8(d.serial);
}

std::string udev_rule(const Probe& p) {
    return fmt::format(R"(ATTRS{{idVendor}}=="{:04x}", ATTRS{{idProduct}}=="{:04x}", )"
                       R"(MODE="660", GROUP="plugdev", TAG+="uaccess")",
                       p.vid, p.pid);
}

void add_open_fix(Probe& p, const UsbDevice& d, HostSystem platform) {
    const std::string why = d.open_error.empty() ? "" : " (" + d.open_error + ")";
    if (platform == HostSystem::windows) {
        p.notes.push_back(fmt::format(
            "无法打开此烧录器{}, OpenOCD 同样打不开: 它缺少 WinUSB 驱动。用 Zadig 选中 \"{}\" "
            "(USB ID {:04X} {:04X}) 安装 WinUSB 驱动, 再重新插拔烧录器",
            why, p.product.empty() ? p.kind : p.product, p.vid, p.pid));
        return;
    }
    p.notes.push_back(fmt::format(
        "无法打开此烧录器{}, OpenOCD 同样打不开: 当前用户没有它的权限。以 root 把下面一行写入 "
        "/etc/udev/rules.d/60-corvane-probes.rules, 执行 udevadm control --reload-rules, "
        "再重新插拔烧录器 (用户需在 plugdev 组中):",
        why));
    p.notes.push_back(udev_rule(p));
}

std::optional<Probe> recognize_one(const UsbDevice& d, HostSystem platform) {
    const auto& kinds = probe_kinds();
    const auto rule =
        std::find_if(kinds.begin(), kinds.end(), [&d](const KindRule& r) { return takes(r, d); });
    if (rule == kinds.end())
        return std::nullopt;
    Probe p;
    p.kind = rule->kind;
    p.family = rule->family;
    p.profile = rule->profile;
    p.protocol = rule->family == Family::cmsis_dap ? protocol_of(d) : "";
    p.vid = d.vid;
    p.pid = d.pid;
    p.serial = serial_text(d, rule->family);
    p.product = utf8(d.product);
    p.location = d.location;
    p.openable = d.openable;
    if (p.protocol == "v1")
        p.notes.push_back("只支持 CMSIS-DAP v1 (HID): 换用 CMSIS-DAP v2 固件 (USB bulk), "
                          "烧录快数倍");
    if (!d.openable)
        add_open_fix(p, d, platform);
    return p;
}

std::string joined_locations(const std::vector<Probe*>& group) {
    std::string out;
    for (const Probe* p : group)
        out += (out.empty() ? "" : ", ") + (p->location.empty() ? "位置未知" : p->location);
    return out;
}

// --serial cannot tell such probes apart; the port each sits in can. OpenOCD selects ST-Link
// and J-Link by that port, but not CMSIS-DAP.
void flag_shared_serials(std::vector<Probe>& probes) {
    std::map<std::pair<std::string_view, std::string>, std::vector<Probe*>> groups;
    for (Probe& p : probes)
        groups[{interface_file(p.family), p.serial}].push_back(&p);
    for (auto& [key, group] : groups) {
        if (group.size() < 2)
            continue;
        const std::string serial = key.second.empty() ? "(无)" : key.second;
        for (Probe* p : group) {
            p->shared_serial = true;
            p->notes.push_back(fmt::format(
                "序列号 {} 与另外 {} 个烧录器相同, --serial 选不出其中一个; 按 USB 位置区分: {}",
                serial, group.size() - 1, joined_locations(group)));
            if (p->family == Family::cmsis_dap)
                p->notes.push_back("OpenOCD 不能按 USB 位置选择 CMSIS-DAP 烧录器: 烧录时只接其中"
                                   "一个, 或给它们刷写序列号不同的固件");
            else if (!p->location.empty())
                p->notes.push_back(
                    fmt::format("选定这一个: 在额外命令中写 adapter usb location {}", p->location));
        }
    }
}

} // namespace

std::span<const KindRule> probe_kinds() {
    return KINDS;
}

std::string_view interface_file(Family family) {
    switch (family) {
    case Family::stlink:
        return "interface/stlink.cfg";
    case Family::jlink:
        return "interface/jlink.cfg";
    case Family::cmsis_dap:
        break;
    }
    return "interface/cmsis-dap.cfg";
}

std::string vid_pid(std::uint16_t vid, std::uint16_t pid) {
    return fmt::format("{:04x}:{:04x}", vid, pid);
}

std::vector<Probe> recognize(std::span<const UsbDevice> devices, HostSystem platform) {
    std::vector<Probe> probes;
    for (const UsbDevice& d : devices)
        if (auto p = recognize_one(d, platform))
            probes.push_back(std::move(*p));
    flag_shared_serials(probes);
    return probes;
}

Listing list_probes() {
    UsbScan scan = scan_usb();
    return {recognize(scan.devices), std::move(scan.warnings)};
}

} // namespace corvane::probes
