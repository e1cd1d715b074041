#pragma once

#include "common/cause.hpp"
#include "common/platform.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace corvane::openocd_runner {

// A failure sign that a closer look at a line finds: its cause and what to do about it.
struct Diagnosis {
    Cause cause = Cause::none;
    std::string hint;
};

// Reads a run's lines for what OpenOCD's words do not say themselves: a probe that is there but
// that the system would not open (no rights, no driver), an ST-Link that measures no power on the
// board, a CMSIS-DAP reached only through HID. Only the run's reader feeds it.
class ProbeDiagnosis {
public:
    explicit ProbeDiagnosis(HostSystem host = HOST_SYSTEM) : host_(host) {}
    // The failure sign this line gives, with its hint.
    std::optional<Diagnosis> see(std::string_view message);
    // A CMSIS-DAP answered, and not through its v2 (USB bulk) or network interface.
    bool cmsis_dap_hid() const { return cmsis_dap_ && !cmsis_dap_bulk_or_tcp_; }

private:
    HostSystem host_;
    bool cmsis_dap_ = false;
    bool cmsis_dap_bulk_or_tcp_ = false;
};

// Below this an ST-Link's measured target voltage means the board has no power (OpenOCD warns
// below it too; the GD32E230 needs 1.8 V at least).
inline constexpr double MIN_TARGET_VOLTAGE = 1.5;

// Said after a run whose CMSIS-DAP spoke HID only: what v2 would give.
extern const std::string_view CMSIS_DAP_HID_NOTE;

// The rule that lets every user open the probe with this "vvvv:pppp" (hex) USB id on Linux, as
// a udev rules file holds it: the USB device, and its HID node for CMSIS-DAP v1.
std::string udev_rule(std::string_view vid_pid);

} // namespace corvane::openocd_runner
