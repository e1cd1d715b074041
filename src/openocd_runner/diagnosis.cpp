#include "openocd_runner/diagnosis.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <span>
#include <utility>

namespace corvane::openocd_runner {

namespace {

// OpenOCD's words for a probe it found and could not open: the CMSIS-DAP v2 (bulk) and the
// HID backends, and libusb's open for ST-Link and the others.
constexpr std::array<std::string_view, 3> OPEN_FAILED{
    "could not open device ", "libusb_open() failed", "unable to open CMSIS-DAP device "};

// What libusb says when the system refuses the device: its error names and libusb_strerror's
// texts. No rights (Linux without a udev rule), or no driver it can use (Windows without WinUSB).
constexpr std::array<std::string_view, 6> REFUSED{
    "LIBUSB_ERROR_ACCESS",        "Access denied (insufficient permissions)",
    "LIBUSB_ERROR_NOT_SUPPORTED", "Operation not supported or unimplemented",
    "LIBUSB_ERROR_NOT_FOUND",     "Entity not found"};

// DAPLink's USB id: the example a rule is shown with when OpenOCD did not name the probe's.
constexpr std::string_view EXAMPLE_VID_PID = "0d28:0204";

bool contains_any(std::string_view text, std::span<const std::string_view> parts) {
    return std::any_of(parts.begin(), parts.end(), [text](std::string_view part) {
        return text.find(part) != std::string_view::npos;
    });
}

// A 16-bit hex number right after "0x" at `at`, and where it ends.
std::optional<std::pair<unsigned, std::size_t>> hex16_at(std::string_view text, std::size_t at) {
    if (text.substr(at, 2) != "0x")
        return std::nullopt;
    unsigned value = 0;
    const char* first = text.data() + at + 2;
    const auto [end, err] = std::from_chars(first, text.data() + text.size(), value, 16);
    if (err != std::errc() || end == first || value > 0xFFFF)
        return std::nullopt;
    return std::pair{value, static_cast<std::size_t>(end - text.data())};
}

// "0x0d28:0x0204" (or the HID backend's "0xd28:0x204") in an OpenOCD line, as "0d28:0204".
std::optional<std::string> usb_id_in(std::string_view message) {
    for (std::size_t at = message.find("0x"); at != std::string_view::npos;
         at = message.find("0x", at + 1)) {
        const auto vid = hex16_at(message, at);
        if (!vid || message.substr(vid->second, 1) != ":")
            continue;
        if (const auto pid = hex16_at(message, vid->second + 1))
            return fmt::format("{:04x}:{:04x}", vid->first, pid->first);
    }
    return std::nullopt;
}

std::string linux_hint(std::string_view message) {
    const std::optional<std::string> id = usb_id_in(message);
    return fmt::format(
        "烧录器已找到, 但当前用户无权打开它: Linux 需要一条 udev 规则。以 root 新建文件 "
        "/etc/udev/rules.d/60-corvane-probe.rules, 写入下面两行{}:\n{}\n然后执行 "
        "udevadm control --reload-rules && udevadm trigger, 再重新插拔烧录器。",
        id ? "" : " (把 0d28 和 0204 换成 lsusb 显示的烧录器 ID)",
        udev_rule(id.value_or(std::string(EXAMPLE_VID_PID))));
}

constexpr std::string_view WINDOWS_HINT =
    "烧录器已找到, 但 OpenOCD 无法打开它: Windows 上它需要 WinUSB 驱动。用 Zadig 这类驱动安装"
    "工具: 菜单 Options 勾选 List All Devices, 选中烧录器 (CMSIS-DAP v2 选名字带 \"CMSIS-DAP\" "
    "的那个接口, 不要选 HID 或串口接口), 目标驱动选 WinUSB, 点 Replace Driver (或 Install "
    "Driver), 装好后重新插拔烧录器。ST-Link 也可安装 ST 的官方 USB 驱动。若驱动已是 WinUSB, "
    "请关闭正在使用烧录器的其他程序 (IDE、另一个 OpenOCD)。";

// An ST-Link's "Target voltage: 0.003040".
std::optional<double> voltage_in(std::string_view message) {
    constexpr std::string_view PREFIX = "Target voltage: ";
    const std::size_t at = message.find(PREFIX);
    if (at == std::string_view::npos)
        return std::nullopt;
    const std::string_view number = message.substr(at + PREFIX.size());
    double volts = 0;
    const auto [end, err] = std::from_chars(number.data(), number.data() + number.size(), volts);
    if (err != std::errc() || end == number.data())
        return std::nullopt;
    return volts;
}

std::string no_power_hint(double volts) {
    return fmt::format(
        "ST-Link 测得目标板电压只有 {:.2f} V (低于 {:.1f} V): 目标板没有供电。请给目标板上电 "
        "(或把烧录器的 3.3V 引脚接到板上), 并确认 ST-Link 的电压检测脚 (VAPP/VDD, T_VCC) 接到了"
        "目标板的 3.3V, 然后再试。",
        volts, MIN_TARGET_VOLTAGE);
}

} // namespace

const std::string_view CMSIS_DAP_HID_NOTE =
    "烧录器以 CMSIS-DAP v1 (HID) 连接: HID 每个报文最多 64 字节、每毫秒一个, 烧录和读取比 "
    "CMSIS-DAP v2 (USB bulk, 报文大且可连续传送) 慢数倍。烧录器固件支持 v2 时 (如新版 "
    "DAPLink) 请升级固件; Windows 上 v2 接口用 WinUSB 驱动。";

std::string udev_rule(std::string_view vid_pid) {
    const std::size_t colon = vid_pid.find(':');
    const std::string_view vid = vid_pid.substr(0, colon);
    const std::string_view pid = colon == std::string_view::npos ? "" : vid_pid.substr(colon + 1);
    return fmt::format(
        "SUBSYSTEM==\"usb\", ATTRS{{idVendor}}==\"{0}\", ATTRS{{idProduct}}==\"{1}\", "
        "MODE=\"0666\"\n"
        "KERNEL==\"hidraw*\", ATTRS{{idVendor}}==\"{0}\", ATTRS{{idProduct}}==\"{1}\", "
        "MODE=\"0666\"",
        vid, pid);
}

std::optional<Diagnosis> ProbeDiagnosis::see(std::string_view message) {
    if (message.find("CMSIS-DAP: FW Version") != std::string_view::npos ||
        message.find("CMSIS-DAP: Interface Initialised") != std::string_view::npos)
        cmsis_dap_ = true;
    if (message.find("Using CMSIS-DAPv2 interface") != std::string_view::npos ||
        message.find("using TCP backend") != std::string_view::npos)
        cmsis_dap_bulk_or_tcp_ = true;
    if (const std::optional<double> volts = voltage_in(message);
        volts && *volts < MIN_TARGET_VOLTAGE)
        return Diagnosis{Cause::target_not_answering, no_power_hint(*volts)};
    if (!contains_any(message, OPEN_FAILED))
        return std::nullopt;
    if (contains_any(message, REFUSED))
        return Diagnosis{Cause::probe_busy, host_ == HostSystem::windows ? std::string(WINDOWS_HINT)
                                                                         : linux_hint(message)};
    // The HID backend gives no reason. HID needs no driver of its own, so on Windows the probe
    // is held by another program, as the cause's own hint says; on Linux its hidraw node needs
    // the rights a rule gives, unless it is busy.
    if (host_ == HostSystem::linux_like && message.find(OPEN_FAILED[2]) != std::string_view::npos)
        return Diagnosis{Cause::probe_busy, linux_hint(message)};
    return std::nullopt;
}

} // namespace corvane::openocd_runner
