#include "production/station.hpp"

#include "common/file_io.hpp"
#include "common/text.hpp"
#include "fw_image/fw_image.hpp"
#include "openocd_runner/ocd_session.hpp"
#include "openocd_runner/process_status.hpp"
#include "production/ledger.hpp"
#include "production/serial_number.hpp"

#include <fmt/format.h>

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace corvane::production {

namespace ocd = openocd_runner;
using Clock = std::chrono::steady_clock;

namespace {

namespace fs = std::filesystem;

// Each phase of the engine, done included, has its time.
constexpr std::size_t PHASES = static_cast<std::size_t>(engine::Phase::done) + 1;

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
};

// Everything a run checks before its first board, then holds.
struct Setup {
    fw_image::Image image;
    engine::FirmwareInfo firmware;
    std::optional<Numbering> numbering;
    std::unique_ptr<Ledger> ledger;
    std::unique_ptr<ProductionLog> log;
    std::string log_key; // the log as the ledger names it: its absolute path
    std::string station; // the log's station column
    // Where each board's image, its record merged in, is written for OpenOCD: beside the log,
    // where a killed run's leftover is cleared by a later one.
    std::unique_ptr<engine::PendingDump> board_image;
};

// For the tests that kill a station between taking a number and settling it: the process ends
// at once, as a kill would end it, when it reaches the point named in CORVANE_STATION_HALT_AT.
void halt_point(std::string_view point) {
    static const char* const at = std::getenv("CORVANE_STATION_HALT_AT");
    if (at && point == at)
        std::_Exit(137);
}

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
// any board, and the start number must fit its format.
Numbering numbering_for(const StationRequest& r, const fw_image::Image& image) {
    Numbering n;
    n.start = parse_serial_start(r.serial_start);
    n.format = parse_record_format(r.serial_format.empty() ? "u32le" : r.serial_format);
    const auto address = fw_image::parse_int(r.serial_at);
    if (!address)
        throw ArgumentError(fmt::format("序列号地址无效: {} (写序列号时须给出地址, 如 0x0800FC00)",
                                        r.serial_at.empty() ? "(空)" : r.serial_at));
    n.address = *address;
    check_fits(n.start.start, n.format);
    const std::vector<std::uint8_t> trial(record_bytes(0, n.format).size(), 0);
    (void)with_record(image, n.address, trial, fw_image::FLASH_SIZE_DEFAULT);
    return n;
}

// The next number must fit its format, and so must the last one of a run of count boards.
void check_reachable(const Numbering& n, Ledger& ledger, std::optional<std::int64_t> count) {
    const std::optional<std::uint64_t> next = ledger.next_number(n.start, n.format);
    if (!next)
        throw ArgumentError("序列号已用尽: 台账中已没有可用的下一个序列号");
    if (!count || *count < 2)
        return;
    const auto boards = static_cast<std::uint64_t>(*count - 1);
    if (n.start.step > (UINT64_MAX - *next) / boards)
        throw ArgumentError(
            fmt::format("序列号不够 {} 块使用: 从 {} 起, 步长 {}", *count, *next, n.start.step));
    check_fits(*next + n.start.step * boards, n.format);
}

std::vector<std::string> row_texts(const std::vector<LedgerBoard>& boards) {
    std::vector<std::string> rows;
    for (const LedgerBoard& b : boards)
        rows.push_back(log_row(b.record, b.station, b.local_time));
    return rows;
}

Setup set_up(const StationRequest& r) {
    // Probe settings OpenOCD cannot take are refused now, not at the first look at the cable.
    (void)ocd::build_cmd(r.probe, ocd::script_identify());
    Setup s;
    s.image = read_image(r);
    s.firmware = {r.image, std::string(fw_image::format_name(s.image.format)), s.image.total_size(),
                  fw_image::crc32(s.image)};
    if (!trim(r.serial_start).empty())
        s.numbering = numbering_for(r, s.image);
    s.station = r.station.empty() ? host_name() : r.station;
    const fs::path log_path = r.log.empty() ? default_log_path() : u8path(r.log);
    const fs::path folder = log_path.parent_path();
    s.log_key = path_text(fs::absolute(log_path));
    // A log that cannot be used is refused before a ledger is made for it.
    check_log(log_path);
    s.ledger = std::make_unique<Ledger>(ledger_path_for(log_path, r.ledger));
    // Stations starting together take turns to create or mend the log they share.
    s.ledger->exclusively([&] {
        s.log = std::make_unique<ProductionLog>(log_path);
        if (s.ledger->created())
            s.ledger->import_once(folder / u8path(Ledger::OLD_STATE_FILE), log_path);
    });
    if (s.numbering)
        check_reachable(*s.numbering, *s.ledger, r.count);
    s.board_image = std::make_unique<engine::PendingDump>(temporary_beside(log_path));
    return s;
}

// What one look at the cable found: a chip, or why there was none.
struct Look {
    std::optional<ChipSeen> chip;
    Cause trouble = Cause::none; // the probe's failure; none for an empty cable
    std::string hint;
    // The probe's open session stopped answering: the board went, or the probe; a new session
    // tells which.
    bool session_lost = false;
};

ChipSeen chip_of(const ocd::RunFacts& facts) {
    return {*facts.device_id, facts.flash_size.value_or(0), facts.read_protected.value_or(false),
            facts.unique_id.value_or(std::array<std::uint32_t, 3>{}), facts.unexpected_idcode};
}

// Why a look that found no chip found none, from OpenOCD's lines and how it ended. Throws when
// OpenOCD cannot be started at all: waiting would never end.
Look judge_look(const ocd::RunFacts& facts, int status) {
    const ocd::Verdict verdict = ocd::judge(facts, status, false, ocd::Operation::detect);
    if (verdict.cause == Cause::openocd_missing)
        throw Error(verdict.hint, Cause::openocd_missing, "OpenOCD 无法启动");
    // An empty cable is what a waiting station expects.
    if (verdict.cause == Cause::target_not_answering)
        return {};
    return {std::nullopt, verdict.cause, verdict.hint};
}

Look hung_look(std::chrono::milliseconds timeout) {
    return {std::nullopt, Cause::unknown,
            fmt::format("OpenOCD 查询芯片 {} 秒仍无结果, 已结束它。请拔插烧录器或检查其连接。",
                        std::chrono::duration_cast<std::chrono::seconds>(timeout).count())};
}

// One OpenOCD kept open for the probe between boards: a look at the cable is a few requests
// to it, and a board found is programmed in it. OpenOCD is started when a look needs it, and
// ended when a look finds no chip (its init cannot be done again in place, and the next board
// needs one) or a board's run fails.
class ProbeSession {
public:
    ProbeSession(const engine::ProbeConfig& probe, const engine::StopToken& stop)
        : probe_(probe), stop_(stop) {}

    // Asks whatever is on the cable what it is; no chip when none answered or the stop came. A
    // look that takes longer than timeout ends OpenOCD: a hung probe is a failing probe.
    Look look(std::chrono::milliseconds timeout) {
        const ocd::SessionWait wait{[this] { return stop_.requested(); }, Clock::now() + timeout};
        ocd::RunReader reader;
        ending_.reset();
        const bool reused = session_ && session_->alive();
        if (!reused)
            session_ =
                std::make_unique<ocd::OcdSession>(ocd::build_cmd(probe_, ocd::session_setup()));
        session_->set_sink([&reader](std::string line) { reader.see(line); });
        bool answered = false;
        if (reused)
            answered = ask(ocd::Script{ocd::CHECK_SAME_BOARD}, wait) && ask(identify_, wait);
        else if (session_->open(wait))
            answered = ask(identify_, wait) || reader.facts().device_id.has_value();
        if (session_->alive())
            session_->sync(wait);
        session_->set_sink({});
        const ocd::RunFacts& facts = reader.facts();
        if (answered && facts.device_id && session_->alive())
            return {chip_of(facts), Cause::none, {}, false};
        const bool hung = session_->timed_out(), stopped = session_->stopped();
        const int status = session_->alive() ? 1 : session_->status();
        // An OpenOCD whose board went may take its time to end (over SWD it tries to reach the
        // board once more as it leaves): the board's going is said first, and the next look
        // waits for it, so that the probe is free for the next OpenOCD.
        session_->close();
        ending_ = std::move(session_);
        if (stopped)
            return {};
        if (hung)
            return hung_look(timeout);
        // The board under the open session went, or another took its place: it was seen.
        if (reused)
            return {std::nullopt, Cause::none, {}, true};
        return judge_look(facts, status);
    }

    // The engine's operation in the session a look opened (a new OpenOCD run when there is
    // none); a failed run ends the session, as it may leave the probe or chip in any state.
    engine::OperationResult run(const engine::OperationRequest& request, engine::Observer& runs) {
        engine::Prepared prepared = engine::prepare(request, runs);
        engine::attach_probe(prepared, probe_);
        ending_.reset();
        if (!session_ || !session_->alive())
            return engine::execute(std::move(prepared), runs, stop_);
        engine::OperationResult result =
            engine::execute_in(std::move(prepared), *session_, runs, stop_);
        if (!result.ok())
            session_.reset();
        return result;
    }

private:
    // Whether every command of the script succeeded; the first that fails ends it.
    bool ask(const ocd::Script& script, const ocd::SessionWait& wait) {
        for (const std::string& command : script)
            if (session_->run(command, wait) != ocd::OcdSession::Outcome::ok)
                return false;
        return true;
    }

    const engine::ProbeConfig& probe_;
    const engine::StopToken& stop_;
    // What a look asks: a chip that refuses one read (another part, without the flash size
    // register) has still told its device id.
    const ocd::Script identify_ = ocd::session_script(probe_, ocd::script_identify());
    std::unique_ptr<ocd::OcdSession> session_;
    std::unique_ptr<ocd::OcdSession> ending_; // asked to end, not yet waited for
};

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
    std::array<std::int64_t, PHASES> spent_{};
    std::optional<Clock::time_point> programming_at_;
};

class Station {
public:
    Station(const StationRequest& request, StationObserver& observer, const engine::StopToken& stop)
        : r_(request), observer_(observer), stop_(stop), setup_(set_up(request)) {}

    StationSummary run() {
        start();
        std::optional<ChipSeen> next;
        while (!stop_.requested() && !summary_.ledger_failed &&
               (!r_.count || summary_.total() < *r_.count)) {
            const std::optional<ChipSeen> chip = next ? next : wait_for_chip();
            if (!chip)
                break;
            const BoardReport report = program(summary_.total() + 1, *chip);
            ++(report.passed() ? summary_.passed : summary_.failed);
            observer_.board_finished(report);
            if (stop_.requested() || summary_.ledger_failed ||
                (r_.count && summary_.total() >= *r_.count))
                break;
            observer_.remove_board();
            next = wait_until_gone(*chip);
        }
        summary_.stopped = stop_.requested();
        const int signal = stop_.signal();
        summary_.status = summary_.stopped ? ocd::SIGNAL_STATUS_BASE + (signal ? signal : SIGINT)
                          : summary_.failed > 0 || summary_.ledger_failed ? 1
                                                                          : 0;
        return summary_;
    }

private:
    // A number a killed run took may be on a board: its row says so (FAIL, stopped) and it is
    // never given again. Then the log gets what it lacks.
    void start() {
        StationStart start{setup_.firmware, path_text(setup_.log->path()),
                           path_text(setup_.ledger->path()), setup_.ledger->settle_abandoned()};
        observer_.started(start);
        write_log(setup_.log->lost_rows());
    }

    // The ledger's rows the log lacks are appended (all of them when the log lost its rows),
    // under the ledger's lock, so that stations sharing a log take turns. A log that cannot
    // be written is said, and the rows wait in the ledger for the next board.
    void write_log(bool whole = false) {
        std::string trouble;
        setup_.ledger->exclusively([&] {
            const std::vector<LedgerBoard> rows = whole ? setup_.ledger->settled(setup_.log_key)
                                                        : setup_.ledger->unlogged(setup_.log_key);
            if (rows.empty())
                return;
            try {
                setup_.log->append(row_texts(rows));
            } catch (const Error& e) {
                trouble = e.full_message();
                return;
            }
            halt_point("appended");
            setup_.ledger->mark_logged(rows);
        });
        if (!trouble.empty())
            observer_.file_trouble(fmt::format("生产记录 (CSV) 写入失败, 继续烧录; 记录已存入台账, "
                                               "下一块时补写:\n{}",
                                               trouble));
    }

    std::optional<ChipSeen> look() {
        const auto began = Clock::now();
        Look look = probe_.look(r_.look_timeout);
        // A board pulled from under the open session is not the probe's failure: a new session
        // says whether a chip answers now.
        if (look.session_lost)
            look = probe_.look(r_.look_timeout);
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
            const std::optional<ChipSeen> chip = probe_.look(r_.look_timeout).chip;
            if (!chip)
                return std::nullopt;
            if (chip->unique_id != board.unique_id)
                return chip;
            pause_until(began + r_.poll, stop_);
        }
        return std::nullopt;
    }

    // Why the board cannot be programmed, before a number is taken for it.
    std::optional<std::pair<Cause, std::string>> refusal(const ChipSeen& chip) const {
        if (chip.unexpected_idcode)
            return std::pair{Cause::wrong_chip, std::string(ocd::UNEXPECTED_IDCODE_HINT)};
        if ((chip.device_id & 0xFFF) != fw_image::GD32E23X_DEVICE_ID)
            return std::pair{Cause::wrong_chip,
                             fmt::format("设备 ID 0x{:08X} 不是 GD32E23x。{}", chip.device_id,
                                         cause_info(Cause::wrong_chip).hint)};
        if (!r_.allow_repeat && setup_.ledger->passed(unique_id_text(chip.unique_id)))
            return std::pair{Cause::duplicate_board,
                             std::string(cause_info(Cause::duplicate_board).hint)};
        if (chip.read_protected)
            return std::pair{Cause::read_protected,
                             std::string(cause_info(Cause::read_protected).hint)};
        try {
            fw_image::check_fits_flash(setup_.image, flash_of(chip));
        } catch (const ArgumentError& e) {
            return std::pair{Cause::outside_flash, std::string(e.what())};
        }
        if (setup_.numbering) {
            // Placed on this chip's flash before a number is spent on it.
            const Numbering& n = *setup_.numbering;
            const std::vector<std::uint8_t> trial(record_bytes(0, n.format).size(), 0);
            try {
                (void)with_record(setup_.image, n.address, trial, flash_of(chip));
            } catch (const Error& e) {
                return std::pair{e.cause(), e.full_message()};
            }
        }
        return std::nullopt;
    }

    static std::int64_t flash_of(const ChipSeen& chip) {
        return chip.flash_size > 0 ? chip.flash_size : fw_image::FLASH_SIZE_DEFAULT;
    }

    // The board's image: the firmware with its serial number record, when it gets one.
    fw_image::Image board_image(const ChipSeen& chip, BoardReport& report) const {
        if (!setup_.numbering)
            return setup_.image;
        const Numbering& n = *setup_.numbering;
        const std::uint64_t number = *report.record.serial_number;
        report.serial_text = number_text(number, n.format);
        return with_record(setup_.image, n.address, record_bytes(number, n.format), flash_of(chip));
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
        request.fit_size = std::to_string(flash_of(chip));
        request.only_changed = r_.only_changed && operation == engine::Operation::flash;
        // A board to be locked is reset after the lock, which leaves it halted.
        request.reset = !r_.lock_after;
        return probe_.run(request, runs);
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

    LedgerBoard ledger_board(const ChipSeen& chip) const {
        LedgerBoard b;
        BoardRecord& row = b.record;
        row.probe_serial = r_.probe.serial;
        row.unique_id = chip.unique_id;
        row.device_id = chip.device_id;
        row.flash_size = chip.flash_size;
        row.image_file = r_.image;
        row.image_crc32 = setup_.firmware.crc32;
        b.local_time = local_timestamp(std::chrono::system_clock::now());
        b.station = setup_.station;
        b.log = setup_.log_key;
        return b;
    }

    // The board's row goes into the ledger with its number before the board is touched; a
    // board that fails after that keeps the number, as it may be on the chip.
    void take_number_and_program(const ChipSeen& chip, LedgerBoard& board, BoardReport& report,
                                 BoardRuns& runs) {
        const std::optional<SerialStart> start =
            setup_.numbering ? std::optional(setup_.numbering->start) : std::nullopt;
        setup_.ledger->begin(board, start,
                             setup_.numbering ? setup_.numbering->format : RecordFormat{});
        report.record = board.record;
        halt_point("taken");
        write_file_atomic(setup_.board_image->path(),
                          fw_image::write_hex(board_image(chip, report)));
        const engine::OperationResult result = flash_board(chip, runs);
        report.cause = result.verdict.cause;
        report.hint = result.verdict.hint;
        halt_point("programmed");
    }

    // The board's end into the ledger (in place of its pending row, or a row of its own), then
    // the log. A ledger that cannot be written ends the run after this board.
    void settle(LedgerBoard& board, bool pending) {
        try {
            if (pending)
                setup_.ledger->settle(board);
            else
                setup_.ledger->add_settled(board);
            halt_point("settled");
            write_log();
        } catch (const Error& e) {
            summary_.ledger_failed = true;
            observer_.file_trouble(
                fmt::format("生产台账写入失败, 量产停止:\n{}", e.full_message()));
        }
    }

    BoardReport program(int index, const ChipSeen& chip) {
        const auto answered = Clock::now();
        observer_.board_started(index, chip, answered);
        BoardReport report;
        report.index = index;
        LedgerBoard board = ledger_board(chip);
        report.record = board.record;
        BoardRuns runs(observer_);
        bool pending = false;
        if (auto refused = refusal(chip)) {
            report.cause = refused->first;
            report.hint = std::move(refused->second);
        } else {
            try {
                take_number_and_program(chip, board, report, runs);
                pending = true;
            } catch (const Error& e) {
                pending = board.id != 0;
                report.record.serial_number = board.record.serial_number;
                report.cause = e.cause();
                report.hint = e.full_message();
            }
        }
        BoardRecord& row = report.record;
        row.passed = report.cause == Cause::none;
        row.cause_id = cause_info(report.cause).id;
        row.erase_ms = runs.ms(engine::Phase::erasing);
        row.program_ms = runs.ms(engine::Phase::programming);
        row.verify_ms = runs.ms(engine::Phase::verifying);
        const auto end = Clock::now();
        row.total_ms = ms_between(answered, end);
        report.seconds = seconds_between(answered, end);
        if (const auto at = runs.programming_at())
            report.seconds_to_programming = seconds_between(answered, *at);
        board.record = row;
        board.local_time = local_timestamp(std::chrono::system_clock::now());
        settle(board, pending);
        return report;
    }

    const StationRequest& r_;
    StationObserver& observer_;
    const engine::StopToken& stop_;
    Setup setup_;
    ProbeSession probe_{r_.probe, stop_};
    StationSummary summary_;
    Cause trouble_ = Cause::none; // the probe's failure last said
};

} // namespace

StationSummary run_station(const StationRequest& request, StationObserver& observer,
                           const engine::StopToken& stop) {
    return Station(request, observer, stop).run();
}

} // namespace corvane::production
