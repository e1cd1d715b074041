#pragma once

#include "probes/probes.hpp"

#include <QObject>

#include <chrono>
#include <functional>
#include <memory>

class QTimer;

namespace corvane::app_gui {

// How often the attached probes are listed again while the window is idle.
inline constexpr std::chrono::milliseconds PROBE_REFRESH_INTERVAL{2000};

// The attached probes, listed on a worker thread (the USB buses may take their time to answer)
// when asked and, while the window is idle, every PROBE_REFRESH_INTERVAL; the newest listing is
// kept for the serial field's drop-down.
class ProbeWatcher : public QObject {
    Q_OBJECT

public:
    using Lister = std::function<probes::Listing()>; // runs on the worker
    ProbeWatcher(Lister lister, std::function<bool()> idle, QObject* parent = nullptr);

    // Lists the probes now, unless a listing is under way already.
    void refresh();
    const probes::Listing& listing() const { return listing_; }

    struct Pending; // shared with the worker

Q_SIGNALS:
    void listed();

private:
    void _poll();

    Lister lister_;
    std::function<bool()> idle_;
    probes::Listing listing_;
    std::shared_ptr<Pending> pending_;
    QTimer* every_ = nullptr;
    QTimer* poll_ = nullptr;
};

} // namespace corvane::app_gui
