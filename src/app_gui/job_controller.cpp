#include "app_gui/job_controller.hpp"

#include "app_gui/worker_end.hpp"

#include "app_gui/run_log.hpp"
#include "app_gui/widget_helpers.hpp"
#include "common/cause.hpp"
#include "engine/progress.hpp"
#include "report/texts.hpp"

#include <QTimer>

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace corvane::app_gui {

// The worker's end, which closing waits for.
struct JobController::Run : WorkerEnd {
    engine::StopSource stop;
};

namespace {

constexpr int POLL_MS = 80;

struct Outcome {
    QString status;
    bool failed = false;
};

// The engine's events into the queue, on the worker. It holds the queue itself: the window may
// be gone before the worker is. Progress is timed here, as it comes, not when it is polled.
class QueueObserver final : public engine::Observer {
public:
    explicit QueueObserver(std::shared_ptr<LogQueue> queue) : queue_(std::move(queue)) {}
    void line(std::string_view text) override { queue_->put(LogMessage::log(std::string(text))); }
    void note(std::string_view text) override { queue_->put(LogMessage::log(std::string(text))); }
    void progress(const engine::Progress& p) override {
        engine::ProgressMeter::Reading r = meter_.see(p, engine::ProgressMeter::Clock::now());
        queue_->put(LogMessage::progress(r.percent, std::move(r.text)));
    }
    void finished(const engine::OperationResult& result) override {
        queue_->put(LogMessage::done(result));
    }

private:
    std::shared_ptr<LogQueue> queue_;
    engine::ProgressMeter meter_;
};

// A run the engine could not even start (no thread for OpenOCD's output): failed as one whose
// OpenOCD could not start.
engine::OperationResult unstarted(openocd_runner::Operation operation) {
    engine::OperationResult result;
    result.operation = operation;
    result.verdict = {-1, Cause::unknown, std::string(cause_info(Cause::unknown).hint)};
    return result;
}

// The log's lines after OpenOCD's: Corvane's notes, then the verdict with the cause and what
// to do. A run that reported its progress also says how long it took, after the verdict.
void add_result_lines(const engine::OperationResult& r, const QString& title, bool timed,
                      QStringList& lines) {
    for (const std::string& note : r.notes)
        lines << q(note);
    const QString took = QString("用时 %1 s").arg(r.seconds, 0, 'f', 1);
    if (r.ok()) {
        lines << q(report::done_line(title.toStdString()));
        if (timed)
            lines << took;
        if (!r.success_note.empty())
            lines << q(r.success_note);
        return;
    }
    const CauseInfo& cause = cause_info(r.verdict.cause);
    lines << q(report::failed_line(title.toStdString(), r.status()));
    if (timed)
        lines << took;
    lines << q(report::cause_line(r.verdict.cause));
    // A dump that could not be put in place was said on its own line.
    lines << q(r.save_error ? cause.hint : r.verdict.hint);
}

// Lines in the order they came, in runs of one kind.
struct Batches {
    std::vector<std::pair<QStringList, RunLog::Kind>> runs;
    void add(const QStringList& lines, RunLog::Kind kind) {
        if (lines.isEmpty())
            return;
        if (runs.empty() || runs.back().second != kind)
            runs.push_back({{}, kind});
        runs.back().first << lines;
    }
};

// The status bar's words for a run: its title and how it ended; what the user must know at a
// glance (the chip is protected, it needs a power cycle) follows a success.
Outcome outcome_of(const engine::OperationResult& r) {
    const QString title = q(engine::operation_row(r.operation).title);
    if (!r.ok())
        return {QString("%1 失败: %2").arg(title, q(cause_info(r.verdict.cause).label)), true};
    QString status = title + " 完成";
    if (r.operation == openocd_runner::Operation::detect && r.facts.read_protected)
        status += *r.facts.read_protected ? " — 读保护: 开" : " — 读保护: 关";
    if (!r.success_note.empty())
        status += " — 请给芯片断电, 再重新上电";
    return {status, false};
}

} // namespace

JobController::JobController(QObject* parent) : QObject(parent) {
    setObjectName("job");
    poll_job_ = new QTimer(this);
    poll_job_->setSingleShot(true);
    connect(poll_job_, &QTimer::timeout, this, guarded("_poll", [this] { _poll(); }));
}

JobController::~JobController() {
    shut_down();
}

void JobController::start_polling() {
    poll_job_->start(POLL_MS);
}

void JobController::start(engine::Prepared prepared) {
    if (run_)
        return;
    auto run = std::make_shared<Run>();
    std::thread worker([queue = log_q_, run, prepared = std::move(prepared)]() mutable {
        QueueObserver observer(queue);
        const openocd_runner::Operation operation = prepared.row->operation;
        try {
            engine::execute(std::move(prepared), observer, run->stop.token());
        } catch (const std::exception& e) {
            queue->put(LogMessage::log(std::string("启动 OpenOCD 失败: ") + e.what()));
            queue->put(LogMessage::done(unstarted(operation)));
        }
        run->end();
    });
    // The worker owns what it uses and may outlive the window.
    worker.detach();
    run_ = std::move(run);
    progressed_ = false;
    Q_EMIT busy_changed(true);
}

bool JobController::stop() {
    if (!run_)
        return false;
    run_->stop.request();
    return true;
}

void JobController::shut_down() {
    poll_job_->stop();
    if (run_) {
        run_->stop.request();
        // OpenOCD holds the probe until it has gone; give it the moment it needs. A read that
        // ended before the stop keeps its dump; one that had not discards it.
        (void)run_->wait_for(STOP_WAIT);
        take_messages();
    }
    run_.reset();
}

void JobController::_poll() {
    // Whatever happens in here, the next poll comes.
    struct Rearm {
        QTimer* timer;
        ~Rearm() { timer->start(POLL_MS); }
    } rearm{poll_job_};
    take_messages();
}

void JobController::take_messages() {
    std::deque<LogMessage> messages = log_q_->take_all();
    // Every message but progress adds one line. Of a flood only the last lines can stay in the log,
    // so the earlier ones are never turned into text at all.
    const auto surviving = static_cast<std::ptrdiff_t>(RunLog::MAX_LINES);
    const auto progress_messages =
        std::count_if(messages.begin(), messages.end(),
                      [](const auto& m) { return m.kind == LogMessage::Kind::Progress; });
    std::ptrdiff_t skip =
        static_cast<std::ptrdiff_t>(messages.size()) - progress_messages - surviving;
    Batches batches;
    std::optional<engine::OperationResult> ended;
    const LogMessage* latest_progress = nullptr; // a poll shows only where the run is now
    for (const LogMessage& m : messages) {
        if (m.kind == LogMessage::Kind::Progress) {
            latest_progress = &m;
            progressed_ = true;
            continue;
        }
        const bool shown = skip-- <= 0;
        if (m.kind == LogMessage::Kind::Log) {
            if (shown)
                batches.add({q(m.text)}, RunLog::Kind::tool);
            continue;
        }
        const engine::OperationResult& r = *m.result;
        const QString title = q(engine::operation_row(r.operation).title);
        QStringList lines;
        if (r.save_error)
            lines << QString("保存失败: %1").arg(q(*r.save_error));
        if (shown)
            add_result_lines(r, title, progressed_, lines);
        batches.add(lines, RunLog::Kind::own);
        run_.reset();
        last_result_ = r;
        ended = r;
    }
    if (latest_progress && !ended)
        Q_EMIT progress(latest_progress->percent, q(latest_progress->text));
    for (const auto& [lines, kind] : batches.runs)
        Q_EMIT output(lines, kind);
    if (ended) {
        const Outcome outcome = outcome_of(*ended);
        Q_EMIT busy_changed(false);
        Q_EMIT result(*ended);
        Q_EMIT finished(outcome.status, outcome.failed);
    }
}

} // namespace corvane::app_gui
