#pragma once

#include "test_support.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace corvane::test {

// How OpenOCD reaches the simulated chip: Debian's OpenOCD 0.12.0 over its remote_bitbang JTAG
// cable (what Linux users have installed), or the bundled OpenOCD as a CMSIS-DAP probe over
// TCP speaking SWD (the probe path of every DAPLink user, and the real part's only transport).
enum class Probe { JtagBitbang, SwdCmsisDap };

std::string probe_name(Probe probe);

// The OpenOCD that drives a probe and its scripts folder.
struct OpenOcd {
    std::filesystem::path exe;
    std::filesystem::path scripts;
};

// The OpenOCD for `probe`. Empty when Debian's OpenOCD is not installed (tests skip, as for
// every test that needs it). For SWD the bundled OpenOCD must have been configured into the
// build; without it this throws with instructions, so the SWD tests fail rather than vanish.
OpenOcd openocd_for(Probe probe);

// One simulated GD32E230 (gd32sim) listening on a free port, its flash kept in dir; stopped
// with the object.
class Simulator {
public:
    Simulator(const std::filesystem::path& dir, Probe probe,
              const std::vector<std::string>& options = {});
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    int port() const { return port_; }
    // An OpenOCD interface file that reaches this simulator through its probe.
    void write_interface_cfg(const std::filesystem::path& path) const;

private:
    Probe probe_;
    LiveProgram process_;
    int port_ = 0;
};

// Runs OpenOCD with an interface file and the stock GD32E23x target on one command per -c,
// so that every command's result is printed, then shuts it down.
RunResult run_openocd(const OpenOcd& openocd, const std::filesystem::path& interface_cfg,
                      const std::vector<std::string>& commands);

inline const std::filesystem::path REAL_OPENOCD = "/usr/bin/openocd";
inline const std::filesystem::path REAL_SCRIPTS = "/usr/share/openocd/scripts";

} // namespace corvane::test
