#include "engine/run.hpp"

#include "common/text.hpp"
#include "fw_image/fw_image.hpp"
#include "openocd_runner/ocd_process.hpp"

#include <fmt/format.h>

#include <chrono>

namespace corvane::engine {

namespace ocd = openocd_runner;

std::string describe(const FirmwareInfo& f) {
    return fmt::format("固件: {}  {}  {} B  CRC-32 0x{:08X}", f.file, f.format, f.size, f.crc32);
}

namespace {

// How often a waiting run looks at its stop request.
constexpr auto STOP_POLL = std::chrono::milliseconds(50);

// The flash size the firmware must fit before OpenOCD starts; inside the run the chip's own
// size decides.
std::int64_t fit_size(const OperationRequest& request) {
    const auto size = fw_image::parse_int(request.fit_size);
    if (!size || *size <= 0)
        throw Error(fmt::format("Flash 大小无效: {}", request.fit_size));
    return *size;
}

// Reads the firmware as OpenOCD will place it (by its content; a .bin at the base, anything
// else at its own addresses) and refuses data outside the flash. A missing file is left to
// OpenOCD, which reports it in its own words. Returns the image's end, which the run holds to
// the chip's own flash.
std::optional<std::int64_t> check_firmware(Prepared& p, Observer& observer) {
    const OperationRequest& r = p.request;
    // A base that is no address is refused whether or not the file is there.
    const std::int64_t base = ocd::bin_base(r.firmware, r.base).value_or(0);
    if (!is_file_utf8(r.firmware))
        return std::nullopt;
    fw_image::Image image;
    try {
        image = fw_image::read_firmware(u8path(r.firmware), base);
    } catch (const Error& e) {
        throw FirmwareRefused(e.what(), e.cause(), "无法读取固件, 未启动 OpenOCD");
    }
    const std::int64_t flash_size = fit_size(r);
    try {
        fw_image::check_fits_flash(image, flash_size);
    } catch (const ArgumentError& e) {
        throw FirmwareRefused(e.what(), Cause::outside_flash);
    }
    p.firmware = FirmwareInfo{r.firmware, std::string(fw_image::format_name(image.format)),
                              image.total_size(), fw_image::crc32(image)};
    observer.firmware(*p.firmware);
    return fw_image::end_address(image);
}

// The size given for an erase or read (its script has checked it).
std::optional<std::int64_t> asked_size(const OperationRequest& request) {
    if (request.flash_size.empty())
        return std::nullopt;
    const auto size = fw_image::parse_int(request.flash_size);
    return size && *size > 0 ? size : std::nullopt;
}

// Where a run is, as far as OpenOCD's lines tell: OpenOCD reports a command only once it has
// ended. The chip's flash size comes after the checks that it is the right, unprotected chip,
// just before an erase, write or dump begins; "wrote" ends the write, which a verify follows.
class PhaseTracker {
public:
    PhaseTracker(const OperationRequest& request, Observer& observer)
        : request_(request), observer_(observer) {}
    void start() { enter(Phase::connecting); }
    void see(std::string_view line) {
        if (phase_ == Phase::connecting && line.starts_with("flash size = "))
            if (const std::optional<Phase> work = work_phase())
                enter(*work);
        if (phase_ == Phase::programming && request_.verify && line.starts_with("wrote "))
            enter(Phase::verifying);
    }
    void end() { enter(Phase::done); }

private:
    std::optional<Phase> work_phase() const {
        switch (request_.operation) {
        case Operation::flash:
            return Phase::programming;
        case Operation::erase:
            return Phase::erasing;
        case Operation::read:
            return Phase::reading;
        default:
            return std::nullopt;
        }
    }
    void enter(Phase phase) {
        phase_ = phase;
        observer_.phase(phase);
    }
    const OperationRequest& request_;
    Observer& observer_;
    Phase phase_ = Phase::connecting;
};

struct JobEnd {
    int status = 0;
    bool stopped = false; // the stop reached OpenOCD before it had ended on its own
};

// A stop is passed on, and OpenOCD waited for: it must not go on programming, or hold the
// probe, after the run has returned.
JobEnd run_job(const std::vector<std::string>& cmd, ocd::RunReader& reader, PhaseTracker& phases,
               Observer& observer, const StopToken& stop) {
    ocd::OcdProcess job(cmd,
                        [&](std::string line) {
                            reader.see(line);
                            observer.line(line);
                            phases.see(line);
                        },
                        {});
    job.start();
    bool stop_sent = false;
    while (!job.wait_for(STOP_POLL))
        if (stop.requested() && !stop_sent) {
            job.terminate();
            stop_sent = true;
        }
    return {job.status(), job.stopped()};
}

// A read that completed puts its dump in place; failing that, the run failed.
void put_dump_in_place(const Prepared& p, OperationResult& result) {
    try {
        commit_temporary(p.dump->path(), u8path(p.request.output));
        result.saved = p.request.output;
    } catch (const std::exception& e) {
        result.save_error = e.what();
        result.verdict = {
            1, Cause::file_error,
            fmt::format("无法保存结果: {}\n{}", e.what(), cause_info(Cause::file_error).hint)};
    }
}

} // namespace

Prepared prepare(OperationRequest request, Observer& observer) {
    Prepared p;
    p.row = &operation_row(request.operation);
    p.request = std::move(request);
    std::optional<std::int64_t> image_end;
    if (p.row->needs_firmware)
        image_end = check_firmware(p, observer);
    // OpenOCD dumps into a temporary beside the output, which takes the output's place only
    // when the whole dump succeeded: a failed read never costs the previous file.
    if (p.row->writes_file)
        p.dump = std::make_unique<PendingDump>(temporary_beside(u8path(p.request.output)));
    p.script = p.row->script({p.request, p.dump ? path_text(p.dump->path()) : "", image_end});
    return p;
}

void attach_probe(Prepared& prepared, const ProbeConfig& probe) {
    prepared.cmd = ocd::build_cmd(probe, prepared.script);
}

OperationResult execute(Prepared p, Observer& observer, const StopToken& stop) {
    const OperationRow& row = *p.row;
    observer.started({row.operation, row.name, row.title, p.cmd});
    PhaseTracker phases(p.request, observer);
    phases.start();
    const auto started = std::chrono::steady_clock::now();
    ocd::RunReader reader;
    const JobEnd end = run_job(p.cmd, reader, phases, observer, stop);
    OperationResult result;
    result.operation = row.operation;
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    result.facts = reader.facts();
    result.verdict = ocd::judge(result.facts, end.status, end.stopped, row.operation);
    // Stopped by a signal, the command line exits as a shell would tell it, 128 + its number.
    if (const int signal = stop.signal(); end.stopped && signal != 0)
        result.verdict.status = ocd::SIGNAL_STATUS_BASE + signal;
    result.firmware = p.firmware;
    result.file = row.needs_firmware ? p.request.firmware : p.request.output;
    result.asked_size = asked_size(p.request);
    // A run that completed before a stop reached OpenOCD stands as it is.
    const bool completed = result.verdict.ok() || result.verdict.completed;
    if (p.dump && completed)
        put_dump_in_place(p, result);
    result.notes =
        ocd::result_notes(row.operation, result.facts, result.verdict, result.asked_size);
    if (result.saved)
        result.notes.push_back(ocd::saved_note(*result.saved));
    if (result.ok() && !result.facts.protection_unchanged)
        result.success_note = row.success_note;
    phases.end();
    observer.finished(result);
    return result;
}

OperationResult run(const OperationRequest& request, Observer& observer, const StopToken& stop) {
    Prepared prepared = prepare(request, observer);
    attach_probe(prepared, request.probe);
    return execute(std::move(prepared), observer, stop);
}

} // namespace corvane::engine
