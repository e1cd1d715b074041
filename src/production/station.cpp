#include "production/station.hpp"

#include "common/file_io.hpp"
#include "common/text.hpp"
#include "fw_image/fw_image.hpp"
#include "openocd_runner/ocd_process.hpp"
#include "production/serial_counter.hpp"
#include "production/serial_number.hpp"

#include <fmt/format.h>

#include <csignal>
#include <mutex>
#include <set>
#include <thread>

namespace corvane::production {

namespace ocd = openocd_runner;
using Clock = std::chrono::steady_clock;

namespace {

// How often a run in progress looks at its stop request.
constexpr auto STOP_POLL = std::chrono::milliseconds(20);

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

std::int64_t ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// The serial numbers of a run that writes them.
struct Numbering {
    SerialStart start;
    RecordFormat format;
    std::int64_t address = 0;
    std::unique_ptr<SerialCounter> counter;
};

// Everything a run checks before its first board, then holds.
struct Setup {
    fw_image::Image image;
    engine::FirmwareInfo firmware;
    std::optional<Numbering> numbering;
    std::unique_ptr<ProductionLog> log;
    std::set<std::string> passed;
    // Where each board's image, its record merged in, is written for OpenOCD: beside the log,
    // where a killed run's leftover is cleared by a later one.
    std::unique_ptr<engine::PendingDump> board_image;
};

fw_image::Image read_image(const StationRequest& r) {
    const std::int64_t base = ocd::bin_base(r.image, r.base).value_or(0);
    try {
        fw_image::Image image = fw_image::read_firmware(u8path(r.image), base);
        fw_image::check_fits_flash(image, fw_image::FLASH_SIZE_DEFAULT);
        return image;
    } catch (const ArgumentError& e) {
        throw Error(e.what(), Cause::outside_flash, "固件放不进 Flash");
    } catch (const Error& e) {
        throw Error(e.what(), e.cause(), "无法读取固件");
    }
}

// The record is placed once with a trial number, so a bad address or format is refused before
// any board; whether a number fits its format is known only when it is taken.
Numbering numbering_for(const StationRequest& r, const fw_image::Image& image) {
    Numbering n;
    n.start = parse_serial_start(r.serial_start);
    n.format = parse_record_format(r.serial_format.empty() ? "u32le" : r.serial_format);
    const auto address = fw_image::parse_int(r.serial_at);
    if (!address)
        throw ArgumentError(fmt::format("序列号地址无效: {} (写序列号时须给出地址, 如 0x0800FC00)",
                                        r.serial_at.empty() ? "(空)" : r.serial_at));
    n.address = *address;
    const std::vector<std::uint8_t> trial(record_bytes(0, n.format).size(), 0);
    (void)with_record(image, n.address, trial, fw_image::FLASH_SIZE_DEFAULT);
    return n;
}

Setup set_up(const StationRequest& r, StationObserver& observer) {
    // Probe settings OpenOCD cannot take are refused now, not at the first look at the cable.
    (void)ocd::build_cmd(r.probe, ocd::script_identify());
    Setup s;
    s.image = read_image(r);
    s.firmware = {r.image, std::string(fw_image::format_name(s.image.format)), s.image.total_size(),
                  fw_image::crc32(s.image)};
    if (!trim(r.serial_start).empty())
        s.numbering = numbering_for(r, s.image);
    const std::filesystem::path log_path = r.log.empty() ? default_log_path() : u8path(r.log);
    s.log = r.station.empty() ? std::make_unique<ProductionLog>(log_path)
                              : std::make_unique<ProductionLog>(log_path, r.station);
    StationStart start{s.firmware, path_text(log_path), {}, {}};
    if (s.numbering) {
        Numbering& n = *s.numbering;
        n.counter = std::make_unique<SerialCounter>(log_path.parent_path(), n.start, n.format);
        start.state_file = path_text(n.counter->state_path());
        // A number a killed run took may be on a board: its row says so, and it is never given
        // again.
        if (const auto burned = n.counter->burned()) {
            BoardRecord row;
            row.probe_serial = r.probe.serial;
            row.image_file = r.image;
            row.image_crc32 = s.firmware.crc32;
            row.serial_number = burned;
            row.cause_id = cause_info(Cause::stopped).id;
            s.log->append(row);
            n.counter->settle(*burned);
            start.burned = burned;
        }
    }
    s.passed = s.log->passed_unique_ids();
    s.board_image = std::make_unique<engine::PendingDump>(temporary_beside(log_path));
    observer.started(start);
    return s;
}

// What one look at the cable found: a chip, or why there was none.
struct Look {
    std::optional<ChipSeen> chip;
    Cause trouble = Cause::none; // the probe's failure; none for an empty cable
    std::string hint;
};

// One quiet OpenOCD run that asks whatever is on the cable what it is; no chip when none
// answered or the stop came. Throws when OpenOCD cannot be started at all: waiting would never
// end.
Look look_at_cable(const engine::ProbeConfig& probe, const engine::StopToken& stop) {
    ocd::RunReader reader;
    std::mutex seen;
    ocd::OcdProcess job(ocd::build_cmd(probe, ocd::script_identify()),
                        [&](std::string line) {
                            const std::lock_guard lock(seen);
                            reader.see(line);
                        },
                        {});
    job.start();
    while (!job.wait_for(STOP_POLL))
        if (stop.requested())
            job.terminate();
    const std::lock_guard lock(seen);
    const ocd::RunFacts& facts = reader.facts();
    if (job.stopped())
        return {};
    if (facts.device_id)
        return {ChipSeen{*facts.device_id, facts.flash_size.value_or(0),
                         facts.read_protected.value_or(false),
                         facts.unique_id.value_or(std::array<std::uint32_t, 3>{})},
                Cause::none,
                {}};
    const ocd::Verdict verdict = ocd::judge(facts, job.status(), false, ocd::Operation::detect);
    if (verdict.cause == Cause::openocd_missing)
        throw Error(verdict.hint, Cause::openocd_missing, "OpenOCD 无法启动");
    // An empty cable is what a waiting station expects.
    if (verdict.cause == Cause::target_not_answering)
        return {};
    return {std::nullopt, verdict.cause, verdict.hint};
}

// Sleeps out the rest of a poll period, waking for a stop.
void pause_until(Clock::time_point until, const engine::StopToken& stop) {
    while (!stop.requested() && Clock::now() < until)
        std::this_thread::sleep_for(std::min<Clock::duration>(STOP_POLL, until - Clock::now()));
}

// The engine's events of a board's runs: its lines passed on, the phases timed.
class BoardRuns final : public engine::Observer {
public:
    explicit BoardRuns(StationObserver& station) : station_(station) {}
    void line(std::string_view text) override { station_.line(text); }
    void note(std::string_view text) override { station_.line(text); }
    void phase(engine::Phase phase) override {
        const std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        if (current_)
            spent_[static_cast<std::size_t>(*current_)] += ms_between(since_, now);
        if (phase == engine::Phase::programming && !programming_at_)
            programming_at_ = now;
        current_ = phase;
        since_ = now;
    }
    std::optional<std::int64_t> ms(engine::Phase phase) const {
        const std::lock_guard lock(mutex_);
        const std::int64_t spent = spent_[static_cast<std::size_t>(phase)];
        return spent > 0 ? std::optional(spent) : std::nullopt;
    }
    std::optional<Clock::time_point> programming_at() const {
        const std::lock_guard lock(mutex_);
        return programming_at_;
    }

private:
    StationObserver& station_;
    mutable std::mutex mutex_;
    std::optional<engine::Phase> current_;
    Clock::time_point since_;
    std::array<std::int64_t, 6> spent_{};
    std::optional<Clock::time_point> programming_at_;
};

class Station {
public:
    Station(const StationRequest& request, StationObserver& observer, const engine::StopToken& stop)
        : r_(request), observer_(observer), stop_(stop), setup_(set_up(request, observer)) {}

    StationSummary run() {
        std::optional<ChipSeen> next;
        while (!stop_.requested() && (!r_.count || summary_.total() < *r_.count)) {
            const std::optional<ChipSeen> chip = next ? next : wait_for_chip();
            if (!chip)
                break;
            const BoardReport report = program(summary_.total() + 1, *chip);
            ++(report.passed() ? summary_.passed : summary_.failed);
            observer_.board_finished(report);
            if (stop_.requested() || (r_.count && summary_.total() >= *r_.count))
                break;
            observer_.remove_board();
            next = wait_until_gone(*chip);
        }
        summary_.stopped = stop_.requested();
        const int signal = stop_.signal();
        summary_.status = summary_.stopped ? ocd::SIGNAL_STATUS_BASE + (signal ? signal : SIGINT)
                          : summary_.failed > 0 ? 1
                                                : 0;
        return summary_;
    }

private:
    std::optional<ChipSeen> look() {
        const auto began = Clock::now();
        Look look = look_at_cable(r_.probe, stop_);
        if (look.trouble != trouble_) {
            trouble_ = look.trouble;
            observer_.probe_trouble(look.trouble, look.hint);
        }
        if (!look.chip)
            pause_until(began + r_.poll, stop_);
        return look.chip;
    }

    std::optional<ChipSeen> wait_for_chip() {
        observer_.waiting();
        while (!stop_.requested())
            if (std::optional<ChipSeen> chip = look())
                return chip;
        return std::nullopt;
    }

    // The board stays until no chip answers; another unique id answering is the next board.
    std::optional<ChipSeen> wait_until_gone(const ChipSeen& board) {
        while (!stop_.requested()) {
            const auto began = Clock::now();
            const std::optional<ChipSeen> chip = look_at_cable(r_.probe, stop_).chip;
            if (!chip)
                return std::nullopt;
            if (chip->unique_id != board.unique_id)
                return chip;
            pause_until(began + r_.poll, stop_);
        }
        return std::nullopt;
    }

    BoardRecord record_for(const ChipSeen& chip) const {
        BoardRecord row;
        row.probe_serial = r_.probe.serial;
        row.unique_id = chip.unique_id;
        row.device_id = chip.device_id;
        row.flash_size = chip.flash_size;
        row.image_file = r_.image;
        row.image_crc32 = setup_.firmware.crc32;
        return row;
    }

    // Why the board cannot be programmed, before a number is taken for it.
    std::optional<std::pair<Cause, std::string>> refusal(const ChipSeen& chip) const {
        if ((chip.device_id & 0xFFF) != fw_image::GD32E23X_DEVICE_ID)
            return std::pair{Cause::wrong_chip,
                             fmt::format("设备 ID 0x{:08X} 不是 GD32E23x。{}", chip.device_id,
                                         cause_info(Cause::wrong_chip).hint)};
        if (!r_.allow_repeat && setup_.passed.contains(unique_id_text(chip.unique_id)))
            return std::pair{Cause::duplicate_board,
                             std::string(cause_info(Cause::duplicate_board).hint)};
        if (chip.read_protected)
            return std::pair{Cause::read_protected,
                             std::string(cause_info(Cause::read_protected).hint)};
        return std::nullopt;
    }

    // The board's image: the firmware with its serial number record, when it gets one.
    fw_image::Image board_image(const ChipSeen& chip, BoardRecord& row, BoardReport& report) {
        if (!setup_.numbering)
            return setup_.image;
        Numbering& n = *setup_.numbering;
        const std::int64_t flash =
            chip.flash_size > 0 ? chip.flash_size : fw_image::FLASH_SIZE_DEFAULT;
        // Placed on this chip's flash before a number is spent on it.
        const std::vector<std::uint8_t> trial(record_bytes(0, n.format).size(), 0);
        (void)with_record(setup_.image, n.address, trial, flash);
        const std::uint64_t number = n.counter->take();
        row.serial_number = number;
        report.serial_text = number_text(number, n.format);
        return with_record(setup_.image, n.address, record_bytes(number, n.format), flash);
    }

    static std::string number_text(std::uint64_t number, const RecordFormat& format) {
        return format.kind == RecordKind::ascii ? fmt::format("{:0{}}", number, format.digits)
                                                : std::to_string(number);
    }

    engine::OperationResult run_engine(engine::Operation operation, BoardRuns& runs,
                                       const ChipSeen& chip) {
        engine::OperationRequest request;
        request.operation = operation;
        request.probe = r_.probe;
        request.firmware = path_text(setup_.board_image->path());
        request.fit_size =
            std::to_string(chip.flash_size > 0 ? chip.flash_size : fw_image::FLASH_SIZE_DEFAULT);
        request.only_changed = r_.only_changed && operation == engine::Operation::flash;
        // A board to be locked is reset after the lock, which leaves it halted.
        request.reset = !r_.lock_after;
        return engine::run(request, runs, stop_);
    }

    // Flash, then lock and reset when asked: the first failure ends the board.
    engine::OperationResult flash_board(const ChipSeen& chip, BoardRuns& runs) {
        engine::OperationResult result = run_engine(engine::Operation::flash, runs, chip);
        if (!result.ok() || !r_.lock_after)
            return result;
        result = run_engine(engine::Operation::lock, runs, chip);
        if (!result.ok())
            return result;
        return run_engine(engine::Operation::reset, runs, chip);
    }

    BoardReport program(int index, const ChipSeen& chip) {
        const auto answered = Clock::now();
        observer_.board_started(index, chip, answered);
        BoardReport report;
        report.index = index;
        BoardRecord& row = report.record;
        row = record_for(chip);
        BoardRuns runs(observer_);
        if (auto refused = refusal(chip)) {
            report.cause = refused->first;
            report.hint = std::move(refused->second);
        } else {
            try {
                const fw_image::Image image = board_image(chip, row, report);
                write_file_atomic(setup_.board_image->path(), fw_image::write_hex(image));
                const engine::OperationResult result = flash_board(chip, runs);
                report.cause = result.verdict.cause;
                report.hint = result.verdict.hint;
            } catch (const Error& e) {
                report.cause = e.cause();
                report.hint = e.full_message();
            }
        }
        row.passed = report.cause == Cause::none;
        row.cause_id = cause_info(report.cause).id;
        row.program_ms = runs.ms(engine::Phase::programming);
        row.verify_ms = runs.ms(engine::Phase::verifying);
        const auto end = Clock::now();
        row.total_ms = ms_between(answered, end);
        report.seconds = seconds_between(answered, end);
        if (const auto at = runs.programming_at())
            report.seconds_to_programming = seconds_between(answered, *at);
        // A failed board keeps its number: it may be on the chip already.
        setup_.log->append(row);
        if (row.serial_number)
            setup_.numbering->counter->settle(*row.serial_number);
        if (row.passed)
            setup_.passed.insert(unique_id_text(row.unique_id));
        return report;
    }

    const StationRequest& r_;
    StationObserver& observer_;
    const engine::StopToken& stop_;
    Setup setup_;
    StationSummary summary_;
    Cause trouble_ = Cause::none; // the probe's failure last said
};

} // namespace

StationSummary run_station(const StationRequest& request, StationObserver& observer,
                           const engine::StopToken& stop) {
    return Station(request, observer, stop).run();
}

} // namespace corvane::production
