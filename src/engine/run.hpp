#pragma once

#include "common/error.hpp"
#include "common/file_io.hpp"
#include "engine/observer.hpp"
#include "engine/operations.hpp"
#include "engine/stop.hpp"
#include "openocd_runner/classify.hpp"
#include "openocd_runner/ocd_session.hpp"
#include "openocd_runner/page_lines.hpp"
#include "openocd_runner/probe_config.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::engine {

using openocd_runner::ProbeConfig;

// One device operation as a front end asks for it. Texts are as the user gave them; the
// engine interprets them and refuses what it cannot use with the user-facing message.
struct OperationRequest {
    Operation operation = Operation::detect;
    ProbeConfig probe;
    std::string firmware;                           // a flash's file
    std::string base;                               // where a flash writes a *.bin
    bool erase = true, verify = true, reset = true; // a flash's steps
    bool only_changed = false; // a flash compares first and programs only the differing pages
    std::string flash_size;    // an erase's, read's or blank check's size; empty: the chip's own
    std::string fit_size; // the flash a firmware (flash, compare) must fit before OpenOCD starts
    std::string output;   // a read's file
    // The option bytes to write, each "NAME=VALUE"; none: they are only shown.
    std::vector<std::string> option_settings;
};

// A flash whose firmware was read and does not fit, or cannot be read: refused before
// OpenOCD starts. The message is the reader's or the check's own.
class FirmwareRefused : public Error {
public:
    using Error::Error;
};

// How an operation ended: what both front ends report.
struct OperationResult {
    Operation operation = Operation::detect;
    openocd_runner::Verdict verdict; // the exit status (128 + the signal of a stop by one)
    openocd_runner::RunFacts facts;
    // What a page script told: pages written, differing or not blank.
    openocd_runner::PageFacts pages;
    // Corvane's lines after OpenOCD's: what detect found, a size cut to the chip's, a
    // protection left as it was, the file a read saved.
    std::vector<std::string> notes;
    std::string_view success_note;        // what the user must do next, after a success
    std::optional<FirmwareInfo> firmware; // of a flash, when it was read
    double seconds = 0;
    std::string file;                       // the firmware of a flash, the output of a read
    std::optional<std::string> saved;       // where a read's dump was put
    std::optional<std::string> save_error;  // why a completed read's dump could not be put there
    std::optional<std::int64_t> asked_size; // the flash size given for an erase or read
    bool only_changed = false;              // a flash of only the changed pages
    // The chip was connected to with its reset line held: asked for, or a second try after it
    // did not answer (the observer heard it then).
    bool connect_under_reset = false;
    bool ok() const { return verdict.ok(); }
    int status() const { return verdict.status; }
};

// A read's dump until it is committed: gone with its holder otherwise.
class PendingDump {
public:
    explicit PendingDump(std::filesystem::path dump) : dump_(std::move(dump)) {}
    ~PendingDump() { discard_temporary(dump_); }
    PendingDump(const PendingDump&) = delete;
    PendingDump& operator=(const PendingDump&) = delete;
    const std::filesystem::path& path() const { return dump_; }

private:
    std::filesystem::path dump_;
};

// The folder of a page plan, with the page files the script reads: gone with its holder.
class PendingFolder {
public:
    explicit PendingFolder(std::filesystem::path folder) : folder_(std::move(folder)) {}
    ~PendingFolder();
    PendingFolder(const PendingFolder&) = delete;
    PendingFolder& operator=(const PendingFolder&) = delete;
    const std::filesystem::path& path() const { return folder_; }

private:
    std::filesystem::path folder_;
};

// Whether the request runs a page script: a compare, or a flash of only the changed pages.
bool uses_page_plan(const OperationRequest& request);

// A request checked and turned into its script; with a command it is ready to run.
struct Prepared {
    OperationRequest request;
    const OperationRow* row = nullptr;
    openocd_runner::Script script;
    std::optional<FirmwareInfo> firmware;
    std::unique_ptr<PendingDump> dump;
    std::unique_ptr<PendingFolder> plan_folder;
    std::vector<std::string> cmd; // set by attach_probe
    ProbeConfig probe;            // set by attach_probe: a second try under reset needs it
};

// Whether a chip that does not answer is tried once more with its reset line held: every
// operation that works on the chip, not a reset alone.
bool retries_under_reset(Operation operation);

// The checks before OpenOCD starts, in the order a user meets them: a flash's firmware (read,
// held to the flash, its fingerprint told to the observer), then the script. Throws Error
// (FirmwareRefused for the firmware).
Prepared prepare(OperationRequest request, Observer& observer);
// The OpenOCD command for the probe; ArgumentError for settings OpenOCD cannot take.
void attach_probe(Prepared& prepared, const ProbeConfig& probe);
// Runs OpenOCD to its end or the stop and judges the outcome. A stop is honoured only when it
// reached OpenOCD before OpenOCD ended on its own; a read that completed keeps its dump even
// then. Synchronous: the caller chooses the thread.
OperationResult execute(Prepared prepared, Observer& observer, const StopToken& stop);
// As execute, in an open session of the probe the request was attached to: the same script,
// its commands one request at a time, without OpenOCD's start and init. No second try under
// reset: the session connected as its probe says. A run that fails leaves the session open
// unless OpenOCD ended; the caller decides what to do with it.
OperationResult execute_in(Prepared prepared, openocd_runner::OcdSession& session,
                           Observer& observer, const StopToken& stop);
// All three: the request's own probe.
OperationResult run(const OperationRequest& request, Observer& observer, const StopToken& stop);

} // namespace corvane::engine
