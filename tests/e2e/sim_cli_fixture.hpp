#pragma once

#include "cli_fixture.hpp"
#include "common/text.hpp"
#include "simulator.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace corvane::test {

// corvane run as a user runs it, against one simulated chip reached through the probe the test
// is made for, with the OpenOCD that drives that probe. SetUp skips where that OpenOCD is not
// installed; the test (or its fixture) starts the simulator.
class SimulatedCli : public CliTest, public testing::WithParamInterface<Probe> {
protected:
    using Args = std::vector<std::string>;

    std::unique_ptr<Simulator> sim;
    OpenOcd openocd;
    std::filesystem::path interface_cfg = at("sim-interface.cfg");

    void SetUp() override {
        openocd = openocd_for(GetParam());
        if (openocd.exe.empty())
            GTEST_SKIP() << "OpenOCD is not installed";
    }

    // A simulator started afresh, as a board powered up again: the flash file stays.
    void start_simulator(const Args& sim_options) {
        sim.reset(); // one chip at a time on this flash file
        sim = std::make_unique<Simulator>(home.path(), GetParam(), sim_options);
        sim->write_interface_cfg(interface_cfg);
    }

    // The arguments for corvane with this OpenOCD and the simulator's interface file.
    Args with_probe(Args args) const {
        args.insert(args.end(),
                    {"--openocd", openocd.exe.string(), "--scripts", openocd.scripts.string(),
                     "--interface", path_text(interface_cfg)});
        return args;
    }
};

} // namespace corvane::test
