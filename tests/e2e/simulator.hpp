#pragma once

#include "test_support.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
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

// What happened to the simulated flash since the simulator started or its counters were reset,
// over every board it had.
struct FlashCounters {
    std::uint64_t page_erases = 0;
    std::uint64_t mass_erases = 0;
    std::uint64_t half_words = 0; // half-words programmed
    std::uint64_t option_erases = 0;

    bool operator==(const FlashCounters&) const = default;
};

std::ostream& operator<<(std::ostream& out, const FlashCounters& counters);

// One simulated GD32E230 (gd32sim) listening on a free port, its flash kept in dir; stopped
// with the object. Options are the simulator's own (for example {"--uid", "..."}). The board
// can be pulled and another plugged in while the simulator and any OpenOCD run on.
class Simulator {
public:
    // The unique id a board has unless told otherwise, as `mdw 0x1FFFF7AC 3` shows its words.
    static constexpr std::string_view default_uid = "32334447303245324d495330";

    // Another board for the same cable. Unset fields are the simulator's defaults: a GD32E23x
    // with the default unique id, unprotected, of the flash size the simulator started with.
    struct Board {
        std::filesystem::path flash_file{};
        std::string uid{}; // 24 hex digits
        bool read_protected = false;
        std::optional<std::uint32_t> device_id{};
    };

    Simulator(const std::filesystem::path& dir, Probe probe,
              const std::vector<std::string>& options = {});
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    int port() const { return port_; }
    // An OpenOCD interface file that reaches this simulator through its probe.
    void write_interface_cfg(const std::filesystem::path& path) const;

    FlashCounters counters() const;
    void reset_counters() const;
    // Pulls the board: OpenOCD, running or not, finds nothing on the cable. The board's flash is
    // in its file when this returns.
    void detach() const;
    // Plugs in `board` instead of the one there was (which is written back to its file).
    void attach(const Board& board) const;

private:
    // Sends one control command and returns the reply; throws when the simulator refuses it.
    std::string control(const std::string& command) const;

    Probe probe_;
    LiveProgram process_;
    int port_ = 0;
    int control_port_ = 0;
};

// Runs OpenOCD with an interface file and the stock GD32E23x target on one command per -c,
// so that every command's result is printed, then shuts it down.
RunResult run_openocd(const OpenOcd& openocd, const std::filesystem::path& interface_cfg,
                      const std::vector<std::string>& commands);

inline const std::filesystem::path REAL_OPENOCD = "/usr/bin/openocd";
inline const std::filesystem::path REAL_SCRIPTS = "/usr/share/openocd/scripts";

} // namespace corvane::test
