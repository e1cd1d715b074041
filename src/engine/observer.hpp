#pragma once

#include "engine/operations.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::engine {

struct OperationResult;

// OpenOCD is about to start: the operation and the command shown to the user.
struct RunStart {
    Operation operation;
    std::string_view name;
    std::string_view title;
    const std::vector<std::string>& cmd;
};

// The firmware about to be flashed, as Corvane read it.
struct FirmwareInfo {
    std::string file, format;
    std::int64_t size = 0;
    std::uint32_t crc32 = 0; // of all segments' bytes in address order
};

// "固件: app.hex  Intel HEX  9 B  CRC-32 0xCBF43926": the fingerprint both front ends show.
std::string describe(const FirmwareInfo& firmware);

// Where a run is.
enum class Phase {
    connecting,
    erasing,
    programming,
    verifying,
    reading,
    comparing,
    blank_checking,
    done,
    sending, // a file to a bootloader over a serial port
};

struct Progress {
    Phase phase = Phase::connecting;
    std::int64_t done = 0, total = 0; // bytes of this phase
};

// What a run tells while it goes; every event is optional to listen to. Order: firmware (a
// flash, from prepare), started, phases, progress and lines, finished. Only the page scripts
// (a compare, a blank check, a flash of only the changed pages) report progress. Lines, and the
// phases and progress they show, come on the thread that reads OpenOCD's output, as they arrive;
// the others on the caller's.
class Observer {
public:
    virtual ~Observer() = default;
    virtual void firmware(const FirmwareInfo&) {}
    virtual void started(const RunStart&) {}
    virtual void line(std::string_view) {}
    virtual void phase(Phase) {}
    virtual void progress(const Progress&) {}
    // Corvane's own word while the run goes on (a second try under reset), on the caller's
    // thread, between OpenOCD's runs.
    virtual void note(std::string_view) {}
    virtual void finished(const OperationResult&) {}
};

} // namespace corvane::engine
