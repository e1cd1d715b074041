#pragma once

#include "config/config.hpp"
#include "openocd_runner/probe_config.hpp"
#include "openocd_runner/toolchain.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace corvane::engine {

// What the command line says about the probe; empty text and no speed: not given.
struct ProbeOverrides {
    std::string interface, target;
    std::optional<std::int64_t> speed_khz;
    std::string serial;
    bool connect_under_reset = false; // from the start, not only as a second try
};

// The probe a run uses: each value given, else the stored setting (a stored speed becomes its
// number here: ArgumentError when it is none). The extra commands come only from the settings.
openocd_runner::ProbeConfig resolve_probe(const openocd_runner::Toolchain& toolchain,
                                          const ProbeOverrides& given,
                                          const config::Settings& settings);

} // namespace corvane::engine
