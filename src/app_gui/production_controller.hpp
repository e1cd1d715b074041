#pragma once

#include "app_gui/production_panel.hpp"
#include "production/station.hpp"

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

namespace corvane::app_gui {

// The window's production run: the station loop on a worker, as JobController runs the engine,
// its events handed to the window's thread as queued calls and told through the signals. The
// lines of the boards' own OpenOCD runs reach the run log; the quiet probing between boards
// does not.
class ProductionController : public QObject {
    Q_OBJECT

public:
    explicit ProductionController(QObject* parent = nullptr);
    ~ProductionController() override; // shuts down

    bool running() const { return run_ != nullptr; }
    // Nothing happens while a run goes on. Throws when the worker cannot be started.
    void start(production::StationRequest request);
    // Ends the run: between boards at once, a board being programmed as the engine stops a run.
    void stop();
    // For closing: stops the run and waits until OpenOCD has let go of the probe. Nothing is
    // told any more.
    void shut_down();

    struct Run; // shared with the worker
    // The worker's last word, on the window's thread; the station's reason, as it gave it, when
    // the run never started.
    void ended_with(const QString& summary, const QStringList& lines, bool failed,
                    const QString& refusal);

Q_SIGNALS:
    void running_changed(bool running);
    void started(const QStringList& lines); // what the run found before its first board
    void waiting();
    // While it waits the probe fails (lost: its cause and what to do), or works again.
    void probe_lost(bool lost, const QString& detail);
    void board_started(int index, const QString& unique_id);
    void output(const QStringList& lines);      // Corvane's own lines
    void tool_output(const QStringList& lines); // the boards' OpenOCD lines
    void board_finished(const corvane::app_gui::BoardRow& row, const QStringList& lines);
    // The run is over: its summary, and the lines that say why when it ended on an error. A
    // board stopped by the user is no failure.
    void finished(const QString& summary, const QStringList& lines, bool failed);
    // The run refused to start: the reason in one sentence, and the lines that explain it.
    void refused(const QString& reason, const QStringList& lines);

private:
    std::shared_ptr<Run> run_;
};

} // namespace corvane::app_gui
