#pragma once

#include "app_gui/log_queue.hpp"
#include "app_gui/run_log.hpp"
#include "engine/run.hpp"

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class QTimer;

namespace corvane::app_gui {

// The window's device operation: one at a time, run by the engine on a worker, its lines taken
// from the log queue by a poll on the window's thread and handed on in batches, its result
// turned into the log's and the status bar's words. The window learns everything through the
// signals.
class JobController : public QObject {
    Q_OBJECT

public:
    explicit JobController(QObject* parent = nullptr);
    ~JobController() override; // shuts down

    void start_polling();
    bool busy() const { return run_ != nullptr; }
    // The job has ended (OpenOCD gone, its output all queued) and waits for the next poll to
    // be reported. Callable from any thread.
    bool ended_unpolled() const { return log_q_->holds_done(); }

    // Nothing happens while busy (the caller says so); the job's first lines come with a poll.
    // Throws when the worker cannot be started, with nothing changed.
    void start(engine::Prepared prepared);
    // A stop takes effect at any moment after the start. False when nothing runs.
    bool stop();
    // For closing: stops whatever still runs and waits until OpenOCD has let go of the probe.
    // A job that has ended is reported as a poll would. Nothing is polled any more.
    void shut_down();

    // What the last job that ended reported, from its finished signal on; none before.
    const engine::OperationResult* last_result() const {
        return last_result_ ? &*last_result_ : nullptr;
    }

    struct Run; // shared with the worker

Q_SIGNALS:
    void busy_changed(bool busy);
    // One poll's lines, oldest first, in runs of one kind (OpenOCD's, Corvane's); they share
    // their time stamp.
    void output(const QStringList& lines, corvane::app_gui::RunLog::Kind kind);
    // What a finished run learned, before finished().
    void result(const corvane::engine::OperationResult& result);
    // How far the run has come, as of this poll: "编程  45%  38.2 KiB/s  剩余 1 s". Only the
    // page scripts (compare, blank check, a flash of only the changed pages) report it.
    void progress(int percent, const QString& text);
    // After the job's last lines: the status bar's text, and whether the run failed.
    void finished(const QString& status, bool failed);

private:
    void _poll();
    // Hands on what the job put in the queue, and reports its end if that came.
    void take_messages();

    std::shared_ptr<LogQueue> log_q_ = std::make_shared<LogQueue>();
    QTimer* poll_job_ = nullptr;
    std::shared_ptr<Run> run_; // the running job's stop and end
    bool progressed_ = false;  // the running job has reported progress
    std::optional<engine::OperationResult> last_result_;
};

} // namespace corvane::app_gui
