#pragma once

#include "engine/engine.hpp"
#include "flash_gui/options.hpp"
#include "fw_image/fw_image.hpp"
#include "transfer/sender.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {
struct SerialPortInfo;
}
namespace corvane::probes {
struct Listing;
}

namespace corvane::flash_gui {

struct PadOutcome {
    std::string input, output;
    std::int64_t align = 0;
    fw_image::PadResult sizes;
    double seconds = 0;
};

// A firmware file as --info shows it, with its segments.
struct ImageInfo {
    struct Segment {
        fw_image::Extent extent;
        std::uint32_t crc32 = 0;
    };
    std::string file, format;
    std::vector<Segment> segments;
    std::int64_t size = 0;
    std::uint32_t crc32 = 0; // of all segments' bytes in address order
};

struct MergeOutcome {
    std::string bootloader, app, output;
    fw_image::MergeResult sizes;
    double seconds = 0;
};

// Where a command-line operation's progress and result go: text for people, or one JSON
// object per line for scripts (--json). In text, stdout carries what callers parse (the
// toolchain line, the title, the command and OpenOCD's lines of a device run; the lines of pad,
// merge, --info and --version), stderr the verdict of a device run, the fingerprint before a
// flash, causes, hints and failures. With --json every event is on stdout.
class Printer {
public:
    virtual ~Printer() = default;
    virtual void toolchain(std::string_view exe, std::string_view source) = 0;
    virtual void start(const engine::RunStart& start) = 0;
    virtual void line(std::string_view text) = 0; // one OpenOCD line, as it arrives
    // How far a phase of a page script has come: in text a line on a terminal's stderr that
    // rewrites itself (nothing when stderr is no terminal), in JSON a "progress" event.
    virtual void progress(const engine::Progress& progress) = 0;
    // Corvane's own line during a run (a device run's, a serial transfer's retries), on stderr
    // in both modes.
    virtual void note(std::string_view text) = 0;
    virtual void device_result(const engine::OperationResult& result) = 0;
    virtual void version(const std::optional<std::string>& version_line, double seconds) = 0;
    virtual void pad_result(const PadOutcome& result) = 0;
    virtual void merge_result(const MergeOutcome& result) = 0;
    virtual void firmware(const engine::FirmwareInfo& firmware) = 0; // about to be flashed
    virtual void image_info(const ImageInfo& image) = 0;             // --info
    virtual void ymodem_result(const transfer::SendResult& result) = 0;
    virtual void port_list(std::span<const SerialPortInfo> ports) = 0;
    // The attached probes: in text a table on stdout, what to know about them on stderr.
    virtual void probe_list(const probes::Listing& listing, double seconds) = 0;
    // An operation that stopped with a message instead of running to its end (status 1).
    virtual void failure(std::string_view operation, Cause cause, std::string_view message) = 0;
    // A command line that could not be parsed (status 2); the parser has already printed the
    // usage and the message on stderr.
    virtual void usage_error(std::string_view message) = 0;
};

Printer& printer_for(bool json);
inline Printer& printer_for(const Options& args) {
    return printer_for(args.json);
}

// The operation's name in results: a device operation's from the operation table, "version",
// "pad", "merge", "info"; empty when no operation was asked for.
std::string operation_name(const Options& args);

// True when the raw arguments ask for JSON output, so that even a usage error answers in it.
bool wants_json(const std::vector<std::string>& args);

} // namespace corvane::flash_gui
