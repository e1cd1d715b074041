#include "engine/run.hpp"

#include "common/text.hpp"
#include "fw_image/fw_image.hpp"
#include "openocd_runner/ocd_process.hpp"
#include "openocd_runner/ocd_session.hpp"
#include "openocd_runner/option_scripts.hpp"
#include "openocd_runner/page_scripts.hpp"

#include <fmt/format.h>

#include <chrono>
#include <system_error>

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
// OpenOCD, which reports it in its own words, unless a page plan needs its bytes. Returns the
// image, whose end the run holds to the chip's own flash.
std::optional<fw_image::Image> check_firmware(Prepared& p, Observer& observer) {
    const OperationRequest& r = p.request;
    // A base that is no address is refused whether or not the file is there.
    const std::int64_t base = ocd::bin_base(r.firmware, r.base).value_or(0);
    if (!is_file_utf8(r.firmware) && !uses_page_plan(r))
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
    return image;
}

// A folder of its own under the system's temporaries for the page files, named as Corvane's
// temporaries are, so that one a killed run left behind is recognised.
std::unique_ptr<PendingFolder> make_plan_folder() {
    std::error_code ec;
    auto folder = std::make_unique<PendingFolder>(
        temporary_beside(std::filesystem::temp_directory_path(ec) / "pages"));
    if (!std::filesystem::create_directory(folder->path(), ec))
        throw FileError(fmt::format("无法创建临时目录: {}: {}", path_text(folder->path()),
                                    ec ? ec.message() : "已存在"));
    return folder;
}

// The size given for an erase or read (its script has checked it).
std::optional<std::int64_t> asked_size(const OperationRequest& request) {
    if (request.flash_size.empty())
        return std::nullopt;
    const auto size = fw_image::parse_int(request.flash_size);
    return size && *size > 0 ? size : std::nullopt;
}

// The phase a page script's progress line names.
std::optional<Phase> progress_phase(std::string_view name) {
    static constexpr std::pair<std::string_view, Phase> PHASES[] = {
        {"compare", Phase::comparing},
        {"erase", Phase::erasing},
        {"program", Phase::programming},
        {"verify", Phase::verifying},
        {"blank_check", Phase::blank_checking}};
    for (const auto& [word, phase] : PHASES)
        if (word == name)
            return phase;
    return std::nullopt;
}

// Where a run is. A page script says it in its progress lines; otherwise OpenOCD's lines tell,
// and OpenOCD reports a command only once it has ended. The chip's flash size comes after the
// checks that it is the right, unprotected chip, just before an erase, write or dump begins;
// "wrote" ends the write, which a verify follows.
class PhaseTracker {
public:
    PhaseTracker(const OperationRequest& request, Observer& observer)
        : request_(request), observer_(observer),
          paged_(uses_page_plan(request) || request.operation == Operation::blank_check) {}
    void start() { enter(Phase::connecting); }
    void see(std::string_view line) {
        if (paged_)
            return;
        if (phase_ == Phase::connecting && line.starts_with("flash size = "))
            if (const std::optional<Phase> work = work_phase())
                enter(*work);
        if (phase_ == Phase::programming && request_.verify && line.starts_with("wrote "))
            enter(Phase::verifying);
    }
    void progress(const ocd::Progress& p) {
        const std::optional<Phase> phase = progress_phase(p.phase);
        if (!phase)
            return;
        if (*phase != phase_)
            enter(*phase);
        observer_.progress({*phase, p.done, p.total});
    }
    void end() { enter(Phase::done); }
    // Whether the run ended while it erased or wrote the flash.
    bool changing_flash() const { return phase_ == Phase::erasing || phase_ == Phase::programming; }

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
    const bool paged_;
    Phase phase_ = Phase::connecting;
};

// Whether a page script's line is one of its progress lines (the reader keeps only the last).
bool is_progress_line(std::string_view line) {
    return line.substr(ocd::PAGE_LINE_PREFIX.size()).starts_with("progress ");
}

struct JobEnd {
    int status = 0;
    bool stopped = false; // the stop reached OpenOCD before it had ended on its own
};

// What a run hears of OpenOCD, in a run of its own or in a session. A page script's own lines
// are Corvane's, not OpenOCD's: they become facts and progress, and never reach the observer's
// lines.
struct RunEars {
    ocd::RunReader reader;
    ocd::PageLineReader pages;
    PhaseTracker phases;
    void hear(const std::string& line, Observer& observer) {
        if (pages.see(line)) {
            if (is_progress_line(line) && pages.facts().progress)
                phases.progress(*pages.facts().progress);
            return;
        }
        reader.see(line);
        observer.line(line);
        phases.see(line);
    }
};

// A stop is passed on, and OpenOCD waited for: it must not go on programming, or hold the
// probe, after the run has returned.
JobEnd run_job(const std::vector<std::string>& cmd, RunEars& ears, Observer& observer,
               const StopToken& stop) {
    ocd::OcdProcess job(cmd, [&](std::string line) { ears.hear(line, observer); }, {});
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

// Long lists of pages are cut: the first ones say where, the count how many.
constexpr std::size_t LISTED_PAGES = 16;

std::string page_list(const std::vector<std::uint32_t>& pages) {
    std::string text;
    for (std::size_t i = 0; i < pages.size() && i < LISTED_PAGES; ++i)
        text += fmt::format("{}0x{:08X}", i == 0 ? "" : " ", pages[i]);
    if (pages.size() > LISTED_PAGES)
        text += fmt::format(" … 共 {} 页", pages.size());
    return text;
}

// What a page script found, said after OpenOCD's lines of a run that went through.
std::vector<std::string> page_notes(const OperationRequest& request, const ocd::PageFacts& f) {
    switch (request.operation) {
    case Operation::flash:
        if (f.pages_written && f.pages_total)
            return {fmt::format("写入 {}/{} 页, {} 页未变", *f.pages_written, *f.pages_total,
                                *f.pages_total - *f.pages_written)};
        return {};
    case Operation::compare:
        if (f.differing_pages.empty())
            return {"芯片与固件一致"};
        return {fmt::format("不同的页: {}", page_list(f.differing_pages)),
                fmt::format("首个不同的地址: 0x{:08X}",
                            f.first_difference.value_or(f.differing_pages.front()))};
    case Operation::blank_check:
        if (f.non_blank_pages.empty())
            return {"整片 Flash 为空 (0xFF)"};
        return {fmt::format("非空的页: {}", page_list(f.non_blank_pages))};
    default:
        return {};
    }
}

// A compare that found differences, or a blank check that found data, went through but did
// not find what was asked: status 1, as a failed check.
void judge_pages(Operation operation, const ocd::PageFacts& f, ocd::Verdict& verdict) {
    if (!verdict.ok())
        return;
    if (operation == Operation::compare && !f.differing_pages.empty())
        verdict = {1, Cause::differs,
                   fmt::format("首个不同的地址 0x{:08X}。{}",
                               f.first_difference.value_or(f.differing_pages.front()),
                               cause_info(Cause::differs).hint)};
    else if (operation == Operation::blank_check && !f.non_blank_pages.empty())
        verdict = {1, Cause::not_blank, std::string(cause_info(Cause::not_blank).hint)};
}

// A page script succeeds on its own closing line, never on OpenOCD's status alone: an OpenOCD
// that ends before the script (a "shutdown" among the extra commands, a crash that still
// exits 0) would otherwise read as a chip that matches, is blank or was programmed.
void require_page_result(const OperationRequest& request, const ocd::PageFacts& f,
                         ocd::Verdict& verdict) {
    const bool paged = uses_page_plan(request) || request.operation == Operation::blank_check;
    if (!paged || !verdict.ok() || f.pages_total)
        return;
    verdict = {1, Cause::unknown,
               "OpenOCD 已结束, 但页脚本没有报告结果 (它没有执行完), 不能当作成功: 请检查设置中"
               "的额外命令 (extra) 是否含有 shutdown 或 exit, 并查看上面 OpenOCD 的输出。"};
}

// A probe or chip lost while the flash was being erased or written leaves it incomplete, as a
// stop does: the user must know to program it again, whatever else the lines say.
void say_flash_incomplete(bool changing_flash, ocd::Verdict& verdict) {
    if (!changing_flash || verdict.ok() || verdict.cause == Cause::stopped)
        return;
    for (const Cause lost : {Cause::no_probe, Cause::target_not_answering, Cause::unknown})
        if (verdict.cause == lost) {
            verdict.hint = "Flash 的擦除或写入没有完成, 内容不完整: 请重新烧录。" + verdict.hint;
            return;
        }
}

// OpenOCD's "wrote" and "verified" lines stay inside the page script's loops: the pages and
// the verify's progress say how much was written and verified.
void count_page_bytes(const ocd::PageFacts& pages, ocd::RunFacts& facts) {
    if (pages.pages_written)
        facts.bytes_written = *pages.pages_written * ocd::PAGE_SIZE;
    if (pages.progress && pages.progress->phase == "verify")
        facts.bytes_verified = pages.progress->done;
}

// The option bytes as read (after a write, as read back), bit by bit; a write must still reach
// the chip at its next power-up.
void add_option_bytes(const OperationRequest& request, OperationResult& result) {
    if (!result.facts.option_bytes)
        return;
    for (std::string& line : fw_image::describe_option_bytes(
             fw_image::decode_option_bytes(*result.facts.option_bytes),
             result.facts.flash_size.value_or(fw_image::FLASH_SIZE_DEFAULT)))
        result.notes.push_back(std::move(line));
    if (!request.option_settings.empty())
        result.success_note = ocd::OPTION_BYTES_NOTE;
}

} // namespace

PendingFolder::~PendingFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

bool uses_page_plan(const OperationRequest& request) {
    return request.operation == Operation::compare ||
           (request.operation == Operation::flash && request.only_changed);
}

Prepared prepare(OperationRequest request, Observer& observer) {
    Prepared p;
    p.row = &operation_row(request.operation);
    p.request = std::move(request);
    if (uses_page_plan(p.request) && p.request.operation == Operation::flash && !p.request.erase)
        throw ArgumentError("只写入有变化的页时不能跳过擦除: 不同的页要先擦除才能写入。请勾选擦除, "
                            "或取消只写入有变化的页。");
    std::optional<fw_image::Image> image;
    if (p.row->needs_firmware)
        image = check_firmware(p, observer);
    // The page files live as long as the run that reads them.
    std::optional<ocd::PagePlan> plan;
    if (image && uses_page_plan(p.request)) {
        p.plan_folder = make_plan_folder();
        plan = ocd::plan_pages(*image, fit_size(p.request), p.plan_folder->path());
    }
    // OpenOCD dumps into a temporary beside the output, which takes the output's place only
    // when the whole dump succeeded: a failed read never costs the previous file.
    if (p.row->writes_file)
        p.dump = std::make_unique<PendingDump>(temporary_beside(u8path(p.request.output)));
    const std::optional<std::int64_t> image_end =
        image ? fw_image::end_address(*image) : std::nullopt;
    p.script = p.row->script(
        {p.request, p.dump ? path_text(p.dump->path()) : "", image_end, plan ? &*plan : nullptr});
    return p;
}

void attach_probe(Prepared& prepared, const ProbeConfig& probe) {
    prepared.cmd = ocd::build_cmd(probe, prepared.script);
    prepared.probe = probe;
}

bool retries_under_reset(Operation operation) {
    return operation != Operation::reset;
}

namespace {

// The run's outcome from what OpenOCD said and how it ended: what both kinds of run report.
OperationResult conclude(const Prepared& p, RunEars& ears, JobEnd end,
                         std::chrono::steady_clock::time_point started, Observer& observer,
                         const StopToken& stop) {
    const OperationRow& row = *p.row;
    ocd::Verdict verdict = ocd::judge(ears.reader.facts(), end.status, end.stopped, row.operation);
    if (p.probe.connect_under_reset && verdict.cause == Cause::target_not_answering &&
        ears.reader.facts().sign_hint.empty())
        verdict.hint = ocd::RESET_LINE_HINT;
    OperationResult result;
    result.operation = row.operation;
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    result.facts = ears.reader.facts();
    result.pages = ears.pages.facts();
    result.connect_under_reset = p.probe.connect_under_reset;
    count_page_bytes(result.pages, result.facts);
    result.verdict = std::move(verdict);
    require_page_result(p.request, result.pages, result.verdict);
    say_flash_incomplete(ears.phases.changing_flash(), result.verdict);
    // Stopped by a signal, the command line exits as a shell would tell it, 128 + its number.
    if (const int signal = stop.signal(); end.stopped && signal != 0)
        result.verdict.status = ocd::SIGNAL_STATUS_BASE + signal;
    result.firmware = p.firmware;
    result.file = row.needs_firmware ? p.request.firmware : p.request.output;
    result.asked_size = asked_size(p.request);
    result.only_changed = p.request.operation == Operation::flash && p.request.only_changed;
    // A run that completed before a stop reached OpenOCD stands as it is.
    const bool completed = result.verdict.ok() || result.verdict.completed;
    if (p.dump && completed)
        put_dump_in_place(p, result);
    result.notes =
        ocd::result_notes(row.operation, result.facts, result.verdict, result.asked_size);
    if (result.verdict.ok())
        for (std::string& note : page_notes(p.request, result.pages))
            result.notes.push_back(std::move(note));
    judge_pages(row.operation, result.pages, result.verdict);
    if (result.saved)
        result.notes.push_back(ocd::saved_note(*result.saved));
    if (result.facts.cmsis_dap_hid)
        result.notes.emplace_back(ocd::CMSIS_DAP_HID_NOTE);
    if (result.ok() && !result.facts.protection_unchanged)
        result.success_note = row.success_note;
    if (row.operation == Operation::option_bytes && result.ok())
        add_option_bytes(p.request, result);
    ears.phases.end();
    observer.finished(result);
    return result;
}

// The script's commands one request at a time, up to the first that fails, as OpenOCD runs
// its "-c" commands; its lines are all heard before this returns. A failed command ends the
// run as it ends OpenOCD there (status 1); a session that ended reports OpenOCD's status.
JobEnd run_in_session(ocd::OcdSession& session, const Prepared& p, RunEars& ears,
                      Observer& observer, const StopToken& stop) {
    session.set_sink([&](std::string line) { ears.hear(line, observer); });
    const ocd::SessionWait wait{[&stop] { return stop.requested(); }, std::nullopt};
    ocd::OcdSession::Outcome outcome = ocd::OcdSession::Outcome::ok;
    for (const std::string& command : ocd::session_script(p.probe, p.script))
        if ((outcome = session.run(command, wait)) != ocd::OcdSession::Outcome::ok)
            break;
    if (outcome != ocd::OcdSession::Outcome::ended)
        session.sync(wait);
    session.set_sink({});
    if (session.alive())
        return {outcome == ocd::OcdSession::Outcome::ok ? 0 : 1, false};
    return {session.status(), session.stopped()};
}

} // namespace

OperationResult execute(Prepared p, Observer& observer, const StopToken& stop) {
    const OperationRow& row = *p.row;
    observer.started({row.operation, row.name, row.title, p.cmd});
    RunEars ears{ocd::RunReader(), ocd::PageLineReader(), PhaseTracker(p.request, observer)};
    ears.phases.start();
    const auto started = std::chrono::steady_clock::now();
    JobEnd end = run_job(p.cmd, ears, observer, stop);
    const ocd::Verdict first =
        ocd::judge(ears.reader.facts(), end.status, end.stopped, row.operation);
    // Firmware that takes the debug pins as it starts leaves the probe nothing to talk to;
    // with the reset line held it has not started yet. A silence the lines explain (a board
    // without power) is not the firmware's doing.
    const bool retried = first.cause == Cause::target_not_answering &&
                         ears.reader.facts().sign_hint.empty() && !stop.requested() &&
                         !p.probe.connect_under_reset && retries_under_reset(row.operation);
    if (retried) {
        observer.note(ocd::RECONNECTED_UNDER_RESET);
        p.probe.connect_under_reset = true;
        p.cmd = ocd::build_cmd(p.probe, p.script);
        ears.reader = ocd::RunReader();
        ears.pages = ocd::PageLineReader();
        ears.phases.start();
        end = run_job(p.cmd, ears, observer, stop);
    }
    return conclude(p, ears, end, started, observer, stop);
}

OperationResult execute_in(Prepared p, ocd::OcdSession& session, Observer& observer,
                           const StopToken& stop) {
    const OperationRow& row = *p.row;
    p.cmd = session.cmd();
    observer.started({row.operation, row.name, row.title, p.cmd});
    RunEars ears{ocd::RunReader(), ocd::PageLineReader(), PhaseTracker(p.request, observer)};
    ears.phases.start();
    const auto started = std::chrono::steady_clock::now();
    const JobEnd end = run_in_session(session, p, ears, observer, stop);
    return conclude(p, ears, end, started, observer, stop);
}

OperationResult run(const OperationRequest& request, Observer& observer, const StopToken& stop) {
    Prepared prepared = prepare(request, observer);
    attach_probe(prepared, request.probe);
    return execute(std::move(prepared), observer, stop);
}

} // namespace corvane::engine
