#pragma once

#include "config/config.hpp"
#include "engine/probe.hpp"
#include "flash_gui/options.hpp"
#include "openocd_runner/toolchain.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace corvane::flash_gui {

// Creates the directory that will hold path, with its missing ancestors, and returns those it
// created, the deepest first.
std::vector<std::filesystem::path> _ensure_parent(const std::filesystem::path& path);

int run_pad(const Options& args);
int run_merge(const Options& args);
// Prints a firmware file's format, segments, size and CRC-32; touches no device.
int run_info(const Options& args);

// A file to a board's bootloader over a serial port (Y-Modem): 0, 1, or 128 + the signal that
// stopped it.
int run_ymodem(const Options& args);
int run_list_ports(const Options& args);
// The debug probes attached: 0, also when there is none.
int run_list_probes(const Options& args);

// The device operations; each returns OpenOCD's exit status (or -1 when it cannot start).
int run_device_operation(const Options& args);

// The production station: 0 when every board passed, 1 when any failed, 128 + the signal
// that stopped it.
int run_production(const Options& args);
// Writes the whole CSV log from the production ledger.
int run_export_log(const Options& args);

// What every run with a probe shares: the stored settings it falls back on (a damaged file is
// said on stderr), its OpenOCD (said on stdout when found automatically; Error when missing)
// and the probe options given.
config::Settings run_settings();
openocd_runner::Toolchain choose_toolchain(const Options& args, const config::Settings& settings);
engine::ProbeOverrides probe_overrides(const Options& args);

} // namespace corvane::flash_gui
