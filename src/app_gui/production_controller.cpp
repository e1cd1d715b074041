#include "app_gui/production_controller.hpp"

#include "app_gui/explain.hpp"
#include "app_gui/widget_helpers.hpp"
#include "app_gui/worker_end.hpp"
#include "common/error.hpp"
#include "report/texts.hpp"

#include <QMetaObject>
#include <QTime>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

namespace corvane::app_gui {

// The worker's side: the stop, its end, which closing waits for, and the window it tells, which
// may go first.
struct ProductionController::Run : WorkerEnd {
    engine::StopSource stop;
    std::mutex target_mutex;
    ProductionController* target = nullptr; // none once the window has stopped listening
    int stopped_boards = 0;                 // worker only: boards a stop cut short

    // A call on the window's thread; dropped when the controller has gone before it runs.
    void post(std::function<void(ProductionController&)> call) {
        const std::lock_guard lock(target_mutex);
        if (ProductionController* to = target)
            QMetaObject::invokeMethod(
                to, [to, call = std::move(call)] { call(*to); }, Qt::QueuedConnection);
    }
};

namespace {

QString cause_text(Cause cause) {
    return q(report::cause_line(cause));
}

BoardRow row_of(const production::BoardReport& b) {
    BoardRow row;
    row.index = b.index;
    row.time = QTime::currentTime().toString("HH:mm:ss");
    row.unique_id = q(production::unique_id_text(b.record.unique_id));
    row.serial = q(b.serial_text);
    row.passed = b.passed();
    if (!row.passed) {
        row.cause_id = q(cause_info(b.cause).id);
        row.cause_label = q(cause_info(b.cause).label);
    }
    row.seconds = b.seconds;
    return row;
}

// The run log's lines for a board, as the command line prints them.
QStringList board_lines(const production::BoardReport& b) {
    if (b.passed())
        return {q(report::board_verdict(b))};
    return {q(report::board_verdict(b)), cause_text(b.cause), q(b.hint)};
}

// The station's events as queued calls to the window's thread.
class Relay final : public production::StationObserver {
public:
    explicit Relay(ProductionController::Run& run) : run_(run) {}
    void started(const production::StationStart& s) override {
        QStringList lines{q(engine::describe(s.image)), "  日志: " + q(s.log),
                          "  台账: " + q(s.ledger)};
        for (const std::uint64_t burned : s.burned)
            lines << q(report::burned_serial_line(burned));
        run_.post([lines](ProductionController& c) { Q_EMIT c.started(lines); });
    }
    void waiting() override {
        run_.post([](ProductionController& c) { Q_EMIT c.waiting(); });
    }
    void probe_trouble(Cause cause, const std::string& hint) override {
        const bool lost = cause != Cause::none;
        QStringList lines{q(report::probe_trouble_line(cause))};
        if (lost)
            lines << q(hint);
        const QString detail =
            lost ? QString("%1: %2").arg(q(cause_info(cause).label), q(hint)) : QString();
        run_.post([lines, lost, detail](ProductionController& c) {
            Q_EMIT c.output(lines);
            Q_EMIT c.probe_lost(lost, detail);
        });
    }
    void board_started(int index, const production::ChipSeen& chip,
                       std::chrono::steady_clock::time_point) override {
        const QString uid = q(production::unique_id_text(chip.unique_id));
        run_.post([index, uid](ProductionController& c) { Q_EMIT c.board_started(index, uid); });
    }
    void line(std::string_view text) override {
        const QStringList lines{q(text)};
        run_.post([lines](ProductionController& c) { Q_EMIT c.tool_output(lines); });
    }
    void file_trouble(const std::string& message) override {
        const QStringList lines = q(message).split('\n');
        run_.post([lines](ProductionController& c) { Q_EMIT c.output(lines); });
    }
    void board_finished(const production::BoardReport& b) override {
        if (b.cause == Cause::stopped)
            ++run_.stopped_boards;
        const BoardRow row = row_of(b);
        const QStringList lines = board_lines(b);
        run_.post([row, lines](ProductionController& c) { Q_EMIT c.board_finished(row, lines); });
    }

private:
    ProductionController::Run& run_;
};

// A board the user's stop cut short is counted apart from the failures.
QString summary_text(const production::StationSummary& s, int stopped) {
    QString text = q(report::tally_line(s.passed, s.failed - stopped, s.total()));
    if (stopped > 0)
        text += QString(", 停止 %1").arg(stopped);
    return text;
}

// The worker: the whole run, its refusal before the first board included.
void run_worker(const std::shared_ptr<ProductionController::Run>& run,
                const production::StationRequest& request) {
    Relay relay(*run);
    QString summary, refusal;
    QStringList lines;
    bool failed = false;
    try {
        const production::StationSummary s =
            production::run_station(request, relay, run->stop.token());
        summary = summary_text(s, run->stopped_boards);
        failed = s.failed > run->stopped_boards || s.ledger_failed;
    } catch (const Error& e) {
        summary = "未能开始";
        refusal = q(e.full_message());
        lines << cause_text(e.cause()) << q(cause_info(e.cause()).hint);
        failed = true;
    } catch (const std::exception& e) {
        summary = "未能开始";
        refusal = q(e.what());
        failed = true;
    }
    run->post([summary, lines, failed, refusal](ProductionController& c) {
        c.ended_with(summary, lines, failed, refusal);
    });
    run->end();
}

} // namespace

ProductionController::ProductionController(QObject* parent) : QObject(parent) {
    setObjectName("production");
}

ProductionController::~ProductionController() {
    shut_down();
}

void ProductionController::start(production::StationRequest request) {
    if (run_)
        return;
    auto run = std::make_shared<Run>();
    run->target = this;
    std::thread worker([run, request = std::move(request)] { run_worker(run, request); });
    // The worker owns what it uses and may outlive the window.
    worker.detach();
    run_ = std::move(run);
    Q_EMIT running_changed(true);
}

void ProductionController::stop() {
    if (run_)
        run_->stop.request();
}

void ProductionController::shut_down() {
    if (!run_)
        return;
    {
        const std::lock_guard lock(run_->target_mutex);
        run_->target = nullptr;
    }
    run_->stop.request();
    run_->wait_for(STOP_WAIT);
    run_.reset();
}

void ProductionController::ended_with(const QString& summary, const QStringList& lines, bool failed,
                                      const QString& refusal) {
    run_.reset();
    if (refusal.isEmpty()) {
        Q_EMIT finished(summary, lines, failed);
    } else {
        // Explained here, not on the worker: a regular expression matched on a worker thread
        // leaves Qt's per-thread matching state behind, and with MinGW's thread runtime the
        // program then never finishes exiting on Windows.
        const QString reason = in_chinese_line(refusal);
        Q_EMIT refused(reason, QStringList{reason} + lines);
    }
    Q_EMIT running_changed(false);
}

} // namespace corvane::app_gui
