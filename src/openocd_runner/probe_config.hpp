#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvane::openocd_runner {

// Everything OpenOCD needs to reach the chip, resolved once per run: the program and its
// scripts folder, the probe's and the target's configuration files, the adapter speed (a number
// from here on), the probe's serial number and the user's extra commands. Empty text and no
// speed: not given. (Each member has its initializer, so a designated list may name only some.)
struct ProbeConfig {
    std::string openocd{}, scripts{}, interface {
    }, target{};
    std::optional<std::int64_t> speed_khz{};
    std::string serial{}, extra{};
    // The reset line is held while OpenOCD connects, for firmware that takes the debug pins.
    bool connect_under_reset = false;
};

} // namespace corvane::openocd_runner
