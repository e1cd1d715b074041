#include "app_gui/job_controller.hpp"

#include "app_gui/run_log.hpp"
#include "app_gui/widget_helpers.hpp"
#include "common/file_io.hpp"
#include "common/text.hpp"
#include "openocd_runner/classify.hpp"
#include "openocd_runner/job.hpp"

#include <QTimer>

#include <chrono>
#include <deque>
#include <optional>

namespace corvane::app_gui {

namespace ocd = openocd_runner;

namespace {

constexpr int POLL_MS = 80;

// How long closing waits for a stopped OpenOCD to go, so that it never outlives the window
// holding the probe.
constexpr auto STOP_WAIT = std::chrono::seconds(3);

struct Outcome {
    QString status;
    bool failed = false;
};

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

void JobController::start(Job job) {
    if (proc_)
        return;
    // The callbacks run on the worker and hold the queue themselves: the window may be gone
    // before the worker is.
    const std::shared_ptr<LogQueue> queue = log_q_;
    auto reader = std::make_shared<ocd::RunReader>();
    auto proc = std::make_unique<ocd::OcdProcess>(
        std::move(job.cmd),
        [queue, reader](std::string line) {
            reader->see(line);
            queue->put(LogMessage::log(std::move(line)));
        },
        [queue, t = job.title.toStdString()](int status) {
            queue->put(LogMessage::done(t, status));
        });
    proc->start(); // may throw: then no job has begun
    proc_ = std::move(proc);
    run_reader_ = std::move(reader);
    success_note_ = job.success_note;
    pending_dump_ = std::move(job.dump);
    operation_ = job.operation;
    asked_size_ = job.asked_size;
    Q_EMIT busy_changed(true);
}

bool JobController::stop() {
    if (!proc_)
        return false;
    proc_->terminate();
    return true;
}

void JobController::shut_down() {
    poll_job_->stop();
    if (proc_) {
        proc_->terminate();
        // OpenOCD holds the probe until it has gone; give it the moment it needs.
        (void)proc_->wait_for(STOP_WAIT);
        // A job that ended before the stop (a read whose end was not yet polled) still counts:
        // its dump becomes the output.
        take_messages();
    }
    if (pending_dump_) {
        discard_temporary(pending_dump_->dump);
        pending_dump_.reset();
    }
    proc_.reset();
    run_reader_.reset();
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
    // Every message adds one line. Of a flood only the last lines can stay in the log, so the
    // earlier ones are never turned into text at all.
    const auto surviving = static_cast<std::ptrdiff_t>(RunLog::MAX_LINES);
    std::ptrdiff_t skip = static_cast<std::ptrdiff_t>(messages.size()) - surviving;
    QStringList lines;
    std::optional<Outcome> outcome;
    for (const LogMessage& m : messages) {
        const bool shown = skip-- <= 0;
        if (m.kind == LogMessage::Kind::Log) {
            if (shown)
                lines << q(m.text);
            continue;
        }
        const QString title = q(m.text);
        const ocd::RunFacts& facts = run_reader_->facts();
        // A stop that came after OpenOCD had ended on its own changed nothing.
        ocd::Verdict verdict = ocd::judge(facts, m.status, proc_ && proc_->stopped(), operation_);
        // A read that completed keeps its dump, even when a stop came just after.
        bool completed = verdict.ok() || verdict.completed;
        std::optional<std::filesystem::path> saved;
        if (pending_dump_) {
            const std::filesystem::path target = pending_dump_->target;
            if (_finish_dump(completed, lines))
                saved = target;
            else if (completed) {
                completed = false;
                verdict = {1, ocd::Cause::file_error,
                           std::string(ocd::cause_info(ocd::Cause::file_error).hint)};
            }
        }
        // Corvane's own lines follow OpenOCD's: what detect found, a size cut to the chip's, a
        // protection left as it was, the file a read saved.
        std::vector<std::string> notes = ocd::result_notes(operation_, facts, verdict, asked_size_);
        if (saved)
            notes.push_back(ocd::saved_note(path_text(*saved)));
        const bool unchanged = facts.protection_unchanged;
        if (shown)
            for (const std::string& note : notes)
                lines << q(note);
        const ocd::CauseInfo& cause = ocd::cause_info(verdict.cause);
        if (shown && verdict.ok()) {
            lines << QString("[完成] %1").arg(title);
            // Nothing to power-cycle for when nothing was changed.
            if (!success_note_.isEmpty() && !unchanged)
                lines << success_note_;
        }
        if (shown && !verdict.ok()) {
            lines << QString("[失败] %1 (退出码 %2)").arg(title).arg(verdict.status);
            lines << QString("原因: %1 (%2)").arg(q(cause.label), q(cause.id));
            lines << q(verdict.hint);
        }
        proc_.reset();
        run_reader_.reset();
        outcome = verdict.ok() ? Outcome{title + " 完成", false}
                               : Outcome{QString("%1 失败: %2").arg(title, q(cause.label)), true};
    }
    if (!lines.isEmpty())
        Q_EMIT output(lines);
    if (outcome) {
        Q_EMIT busy_changed(false);
        Q_EMIT finished(outcome->status, outcome->failed);
    }
}

bool JobController::_finish_dump(bool keep, QStringList& lines) {
    const PendingDump finished = *pending_dump_;
    pending_dump_.reset();
    if (!keep) {
        discard_temporary(finished.dump);
        return false;
    }
    try {
        commit_temporary(finished.dump, finished.target);
        return true;
    } catch (const std::exception& e) {
        lines << QString("保存失败: %1").arg(q(e.what()));
        return false;
    }
}

} // namespace corvane::app_gui
