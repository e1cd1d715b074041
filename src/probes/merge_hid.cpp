#include "probes/probes.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

namespace corvane::probes {

namespace {

constexpr int CLASS_HID = 0x03;
using Taken = std::set<std::pair<std::size_t, int>>; // device index, interface number

// The device a HID interface belongs to: same VID:PID and serial, else the first of that
// VID:PID whose serial is unread. Each device takes each interface once, so that probes that
// share a serial are completed one each.
std::optional<std::size_t> same_device(const std::vector<UsbDevice>& devices, const Taken& taken,
                                       const HidInterface& h) {
    std::optional<std::size_t> loose;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const UsbDevice& d = devices[i];
        if (d.vid != h.vid || d.pid != h.pid || taken.contains({i, h.number}))
            continue;
        if (!h.serial.empty() && d.serial == h.serial)
            return i;
        if (d.serial.empty() && !loose)
            loose = i;
    }
    return loose;
}

void fill(std::u16string& field, const std::u16string& value) {
    if (field.empty())
        field = value;
}

} // namespace

void merge_hid(std::vector<UsbDevice>& devices, std::span<const HidInterface> hid,
               HostSystem platform) {
    Taken taken;
    for (const HidInterface& h : hid) {
        std::optional<std::size_t> index = same_device(devices, taken, h);
        if (!index) {
            UsbDevice fresh;
            fresh.vid = h.vid;
            fresh.pid = h.pid;
            devices.push_back(std::move(fresh));
            index = devices.size() - 1;
        }
        taken.insert({*index, h.number});
        UsbDevice& d = devices[*index];
        fill(d.serial, h.serial);
        fill(d.product, h.product);
        fill(d.manufacturer, h.manufacturer);
        if (std::none_of(d.interfaces.begin(), d.interfaces.end(),
                         [&h](const UsbInterface& i) { return i.number == h.number; }))
            d.interfaces.push_back({h.number, CLASS_HID, 0, 0, {}, false});
        if (platform == HostSystem::windows) {
            d.openable = true;
            d.open_error.clear();
        }
    }
}

} // namespace corvane::probes
