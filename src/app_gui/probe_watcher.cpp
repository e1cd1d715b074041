#include "app_gui/probe_watcher.hpp"

#include "app_gui/widget_helpers.hpp"

#include <QTimer>

#include <mutex>
#include <optional>
#include <thread>

namespace corvane::app_gui {

namespace {
constexpr int POLL_MS = 50;
} // namespace

// The worker's result; held through shared_ptr, since a listing may outlast the window.
struct ProbeWatcher::Pending {
    std::mutex mutex;
    std::optional<probes::Listing> result;
};

ProbeWatcher::ProbeWatcher(Lister lister, std::function<bool()> idle, QObject* parent)
    : QObject(parent), lister_(std::move(lister)), idle_(std::move(idle)) {
    setObjectName("probe_watcher");
    every_ = new QTimer(this);
    every_->setObjectName("probe_refresh_timer");
    every_->setInterval(PROBE_REFRESH_INTERVAL);
    // An operation talks to its probe meanwhile: the listing waits until it is done.
    connect(every_, &QTimer::timeout, this, guarded("probe_refresh", [this] {
                if (idle_())
                    refresh();
            }));
    every_->start();
    poll_ = new QTimer(this);
    poll_->setInterval(POLL_MS);
    connect(poll_, &QTimer::timeout, this, guarded("_poll", [this] { _poll(); }));
}

void ProbeWatcher::refresh() {
    if (pending_)
        return;
    auto pending = std::make_shared<Pending>();
    std::thread worker([pending, lister = lister_] {
        probes::Listing listing;
        try {
            listing = lister();
        } catch (const std::exception& e) {
            listing.warnings.push_back(std::string("无法列出烧录器: ") + e.what());
        }
        const std::lock_guard lock(pending->mutex);
        pending->result = std::move(listing);
    });
    worker.detach();
    pending_ = std::move(pending);
    poll_->start();
}

void ProbeWatcher::_poll() {
    if (!pending_)
        return;
    std::optional<probes::Listing> result;
    {
        const std::lock_guard lock(pending_->mutex);
        result.swap(pending_->result);
    }
    if (!result)
        return;
    pending_.reset();
    poll_->stop();
    listing_ = std::move(*result);
    Q_EMIT listed();
}

} // namespace corvane::app_gui
