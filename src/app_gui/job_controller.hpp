#pragma once

#include "app_gui/log_queue.hpp"
#include "openocd_runner/classify.hpp"

#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QTimer;

namespace corvane::openocd_runner {
class OcdProcess;
class RunReader;
} // namespace corvane::openocd_runner

namespace corvane::app_gui {

// The window's OpenOCD job: one at a time, run on a worker, its output taken from the log queue
// by a poll on the window's thread and handed on in batches, its end judged into a result.
// The window learns everything through the signals.
class JobController : public QObject {
    Q_OBJECT

public:
    // A read in progress: OpenOCD's dump, and the output it becomes once the read succeeded.
    struct PendingDump {
        std::filesystem::path dump;
        std::filesystem::path target;
    };
    struct Job {
        QString title;
        std::vector<std::string> cmd;
        QString success_note; // logged after "[完成]": what the user must do next
        std::optional<PendingDump> dump;
        // What the run is, for the lines that follow OpenOCD's and the words about a stop.
        openocd_runner::Operation operation = openocd_runner::Operation::flash;
        std::optional<std::int64_t> asked_size; // the flash size given for an erase or read
    };

    explicit JobController(QObject* parent = nullptr);
    ~JobController() override; // shuts down

    void start_polling();
    bool busy() const { return proc_ != nullptr; }
    // The job has ended (OpenOCD gone, its output all queued) and waits for the next poll to
    // be reported. Callable from any thread.
    bool ended_unpolled() const { return log_q_->holds_done(); }

    // Nothing happens while busy (the caller says so); the job's first lines come with a poll.
    // Throws when the worker cannot be started, with nothing changed.
    void start(Job job);
    // A stop takes effect at any moment after the start. False when nothing runs.
    bool stop();
    // For closing: stops whatever still runs and waits until OpenOCD has let go of the probe.
    // A job that has ended is reported as a poll would; the dump of a read that has not is
    // discarded. Nothing is polled any more.
    void shut_down();

Q_SIGNALS:
    void busy_changed(bool busy);
    // One poll's lines, oldest first; they share their time stamp.
    void output(const QStringList& lines);
    // After the job's last lines: the status bar's text, and whether the run failed.
    void finished(const QString& status, bool failed);

private:
    void _poll();
    // Hands on what the job put in the queue, and judges its end if that came.
    void take_messages();
    // A finished read's dump takes the output's place when the read completed (keep), or goes;
    // true when it is in place.
    bool _finish_dump(bool keep, QStringList& lines);

    std::shared_ptr<LogQueue> log_q_ = std::make_shared<LogQueue>();
    QTimer* poll_job_ = nullptr;
    std::unique_ptr<openocd_runner::OcdProcess> proc_;
    // The current job's lines are read on its worker; the result is judged once its done
    // message has been taken from the queue, which orders the two.
    std::shared_ptr<openocd_runner::RunReader> run_reader_;
    QString success_note_;
    std::optional<PendingDump> pending_dump_;
    openocd_runner::Operation operation_ = openocd_runner::Operation::flash;
    std::optional<std::int64_t> asked_size_;
};

} // namespace corvane::app_gui
