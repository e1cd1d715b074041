#pragma once

#include "test_support.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace corvane::test {

// One simulated GD32E230 (gd32sim) listening on a free port, its flash kept in dir; stopped
// with the object.
class Simulator {
public:
    Simulator(const std::filesystem::path& dir, const std::vector<std::string>& options = {});
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    int port() const { return port_; }
    // An OpenOCD interface file that reaches this simulator.
    void write_interface_cfg(const std::filesystem::path& path) const;

private:
    LiveProgram process_;
    int port_ = 0;
};

inline const std::filesystem::path REAL_OPENOCD = "/usr/bin/openocd";
inline const std::filesystem::path REAL_SCRIPTS = "/usr/share/openocd/scripts";

} // namespace corvane::test
