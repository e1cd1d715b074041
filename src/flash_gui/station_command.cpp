// --production: the station loop on the command line. Stdout has one line per board (or one
// JSON object per board and a summary), so that a script can follow the line; what the person
// at the bench reads (waiting, hints, the running count) goes to stderr.
#include "common/durable.hpp"
#include "common/error.hpp"
#include "common/file_io.hpp"
#include "common/text.hpp"
#include "engine/engine.hpp"
#include "flash_gui/commands.hpp"
#include "flash_gui/stop_signals.hpp"
#include "fw_image/fw_image.hpp"
#include "production/ledger.hpp"
#include "production/station.hpp"
#include "report/texts.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <deque>
#include <iostream>
#include <mutex>

namespace corvane::flash_gui {

namespace {

using Json = nlohmann::ordered_json;
using production::BoardReport;

std::optional<std::int64_t> board_count(const std::string& text) {
    if (trim(text).empty())
        return std::nullopt;
    const auto count = fw_image::parse_int(text);
    if (!count || *count < 1)
        throw ArgumentError(fmt::format("块数无效: {} (至少 1)", text));
    return count;
}

production::StationRequest station_request(const Options& args) {
    production::StationRequest r;
    r.image = args.production;
    r.base = args.base;
    r.count = board_count(args.count);
    r.serial_start = args.serial_number;
    r.serial_at = args.serial_at;
    r.serial_format = args.serial_format;
    r.log = args.log;
    r.ledger = args.ledger;
    r.lock_after = args.lock_after;
    r.allow_repeat = args.allow_repeat;
    r.only_changed = args.only_changed;
    return r;
}

// For the person at the bench, on stderr; stdout is flushed first so the streams interleave in
// order.
void tell(std::string_view text) {
    std::cout.flush();
    std::cerr << text << '\n' << std::flush;
}

class StationPrinter : public production::StationObserver {
public:
    explicit StationPrinter(bool json) : json_(json) {}

    void started(const production::StationStart& s) override {
        tell(engine::describe(s.image));
        tell(fmt::format("日志: {}", s.log));
        tell(fmt::format("台账: {}", s.ledger));
        for (const std::uint64_t burned : s.burned)
            tell(report::burned_serial_line(burned));
    }
    void file_trouble(const std::string& message) override { tell(message); }
    void waiting() override { tell("等待芯片…"); }
    void probe_trouble(Cause cause, const std::string& hint) override {
        tell(cause == Cause::none ? report::probe_trouble_line(cause)
                                  : report::probe_trouble_line(cause) + "\n" + hint);
    }
    void board_started(int, const production::ChipSeen&,
                       std::chrono::steady_clock::time_point) override {
        const std::lock_guard lock(mutex_);
        lines_.clear();
    }
    // A board's OpenOCD lines are shown only when it fails: its last ones say why, and a
    // flood of them never fills the memory.
    void line(std::string_view text) override {
        const std::lock_guard lock(mutex_);
        lines_.emplace_back(text.substr(0, MAX_LINE));
        if (lines_.size() > MAX_LINES)
            lines_.pop_front();
    }
    void board_finished(const BoardReport& b) override {
        ++(b.passed() ? passed_ : failed_);
        if (json_)
            emit(board_event(b));
        else
            print_board(b);
        tell(report::tally_line(passed_, failed_, passed_ + failed_));
    }
    void remove_board() override { tell("请取下芯片, 接上下一块"); }

    void summary(const production::StationSummary& s) const {
        if (json_)
            emit({{"event", "summary"},
                  {"passed", s.passed},
                  {"failed", s.failed},
                  {"total", s.total()},
                  {"stopped", s.stopped},
                  {"status", s.status}});
        tell(fmt::format("量产结束: {}{}", report::tally_line(s.passed, s.failed, s.total()),
                         s.stopped ? " (已停止)" : ""));
    }

private:
    void print_board(const BoardReport& b) {
        if (b.passed()) {
            std::cout << report::board_verdict(b) << '\n' << std::flush;
        } else {
            std::cout << report::board_verdict(b) << "  " << report::cause_line(b.cause) << '\n'
                      << std::flush;
            const std::lock_guard lock(mutex_);
            for (const std::string& line : lines_)
                std::cerr << line << '\n';
            tell(b.hint);
        }
    }

    static Json board_event(const BoardReport& b) {
        const production::BoardRecord& r = b.record;
        Json j = {{"event", "board"},
                  {"index", b.index},
                  {"unique_id", production::unique_id_text(r.unique_id)},
                  {"serial_number", nullptr},
                  {"result", r.passed ? "PASS" : "FAIL"},
                  {"cause", nullptr},
                  {"hint", nullptr},
                  {"device_id", fmt::format("0x{:08X}", r.device_id)},
                  {"seconds", b.seconds},
                  {"seconds_to_programming", nullptr}};
        if (r.serial_number)
            j["serial_number"] = *r.serial_number;
        if (!r.passed) {
            j["cause"] = r.cause_id;
            j["hint"] = b.hint;
        }
        if (b.seconds_to_programming)
            j["seconds_to_programming"] = *b.seconds_to_programming;
        return j;
    }

    static void emit(const Json& j) {
        std::cout << j.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n' << std::flush;
    }

    static constexpr std::size_t MAX_LINES = 200;
    static constexpr std::size_t MAX_LINE = 4096;

    bool json_;
    int passed_ = 0, failed_ = 0;
    std::mutex mutex_;
    std::deque<std::string> lines_;
};

} // namespace

int run_production(const Options& args) {
    production::StationRequest request = station_request(args);
    const config::Settings settings = run_settings();
    request.probe =
        engine::resolve_probe(choose_toolchain(args, settings), probe_overrides(args), settings);
    // Ctrl-C between boards ends the loop; during one, the engine stops its OpenOCD and the
    // board is logged as it ended.
    engine::StopSource stop;
    const StopSignals stop_signals(stop);
    StationPrinter printer(args.json);
    const production::StationSummary summary =
        production::run_station(request, printer, stop.token());
    printer.summary(summary);
    return summary.status;
}

int run_export_log(const Options& args) {
    const std::filesystem::path ledger_path =
        u8path(args.ledger.empty() ? std::string(production::Ledger::FILE_NAME) : args.ledger);
    if (!is_file(ledger_path))
        throw Error(fmt::format("{}: 生产台账不存在", path_text(ledger_path)), Cause::file_error,
                    "无法导出日志");
    production::Ledger ledger(ledger_path);
    std::vector<std::string> rows;
    for (const production::LedgerBoard& b : ledger.settled())
        rows.push_back(production::log_row(b.record, b.station, b.local_time));
    write_file_durable(u8path(args.export_log), production::whole_log(rows));
    if (args.json)
        std::cout << Json{{"event", "result"},
                          {"operation", "export_log"},
                          {"ok", true},
                          {"rows", rows.size()},
                          {"output", args.export_log}}
                         .dump(-1, ' ', false, Json::error_handler_t::replace)
                  << '\n';
    else
        std::cout << fmt::format("已导出 {} 行: {}\n", rows.size(), args.export_log);
    return 0;
}

} // namespace corvane::flash_gui
