#include "app_gui/serial_controller.hpp"

#include "app_gui/widget_helpers.hpp"
#include "app_gui/worker_end.hpp"
#include "engine/progress.hpp"

#include <QTimer>

#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace corvane::app_gui {

namespace {

constexpr int POLL_MS = 80;

struct Event {
    std::string line;
    std::optional<std::pair<int, std::string>> progress;
    std::optional<transfer::SendResult> result;
};

} // namespace

// Between the worker, which only puts, and the window's thread, which only takes. Held through
// shared_ptr: the worker may still run after the dialog has gone.
struct SerialController::Run : WorkerEnd {
    engine::StopSource stop;
    std::mutex mutex;
    std::deque<Event> events;

    void put(Event e) {
        const std::lock_guard lock(mutex);
        events.push_back(std::move(e));
    }
    std::deque<Event> take_all() {
        std::deque<Event> out;
        const std::lock_guard lock(mutex);
        out.swap(events);
        return out;
    }
};

namespace {

// The transfer's events into the run's queue, on the worker; progress is timed as it comes.
class QueueObserver final : public transfer::SendObserver {
public:
    explicit QueueObserver(SerialController::Run& run) : run_(run) {}
    void waiting(const transfer::SendResult& r) override {
        run_.put({"串口 " + r.port + ": 等待接收端请求 ('C')…", {}, {}});
    }
    void progress(const transfer::SendResult& r) override {
        engine::ProgressMeter::Reading reading = meter_.see(
            {engine::Phase::sending, r.bytes, r.total}, engine::ProgressMeter::Clock::now());
        run_.put({{}, std::pair(reading.percent, std::move(reading.text)), {}});
    }
    void note(const std::string& text) override { run_.put({text, {}, {}}); }

private:
    SerialController::Run& run_;
    engine::ProgressMeter meter_;
};

} // namespace

SerialController::SerialController(QObject* parent) : QObject(parent) {
    setObjectName("serial");
    poll_ = new QTimer(this);
    poll_->setInterval(POLL_MS);
    connect(poll_, &QTimer::timeout, this, guarded("_poll", [this] { _poll(); }));
}

SerialController::~SerialController() {
    if (run_) {
        run_->stop.request();
        // The worker answers a stop within moments: the receiver is told and the port restored
        // before the window lets go.
        (void)run_->wait_for(STOP_WAIT);
    }
}

void SerialController::start(transfer::SendRequest request) {
    if (run_)
        return;
    auto run = std::make_shared<Run>();
    std::thread worker([run, request = std::move(request)] {
        QueueObserver observer(*run);
        run->put({{}, {}, transfer::send(request, observer, run->stop.token())});
        run->end();
    });
    worker.detach();
    run_ = std::move(run);
    poll_->start();
    Q_EMIT busy_changed(true);
}

bool SerialController::stop() {
    if (!run_)
        return false;
    run_->stop.request();
    return true;
}

void SerialController::_poll() {
    if (!run_)
        return;
    for (Event& e : run_->take_all()) {
        if (!e.line.empty())
            Q_EMIT logged(q(e.line));
        if (e.progress)
            Q_EMIT progress(e.progress->first, q(e.progress->second));
        if (e.result) {
            poll_->stop();
            run_.reset();
            Q_EMIT finished(*e.result);
            Q_EMIT busy_changed(false);
            return;
        }
    }
}

} // namespace corvane::app_gui
