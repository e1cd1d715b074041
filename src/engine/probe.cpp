#include "engine/probe.hpp"

#include "openocd_runner/commands.hpp"

namespace corvane::engine {

namespace {

std::string given_or(const std::string& given, const config::Settings& settings, config::Key key) {
    return given.empty() ? config::text_setting(settings, key) : given;
}

} // namespace

openocd_runner::ProbeConfig resolve_probe(const openocd_runner::Toolchain& toolchain,
                                          const ProbeOverrides& given,
                                          const config::Settings& settings) {
    openocd_runner::ProbeConfig probe{
        toolchain.exe,
        toolchain.scripts,
        given_or(given.interface, settings, config::key::interface_cfg),
        given_or(given.target, settings, config::key::target),
        given.speed_khz
            ? given.speed_khz
            : openocd_runner::speed_setting(config::text_setting(settings, config::key::speed)),
        given_or(given.serial, settings, config::key::serial),
        config::text_setting(settings, config::key::extra)};
    probe.connect_under_reset = given.connect_under_reset;
    return probe;
}

} // namespace corvane::engine
