#pragma once

#include "app_gui/bound_field.hpp"
#include "app_gui/form_builder.hpp"

#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;
class QTableWidget;

namespace corvane::app_gui {

class Host;

// One board through the production station, as its row shows it.
struct BoardRow {
    int index = 0; // 1 for the first board since 开始
    QString time, unique_id, serial;
    bool passed = false;
    QString cause_id, cause_label; // why it failed; empty on a pass
    double seconds = 0;
    bool stopped() const { return cause_id == "stopped"; }
};

// The totals of a run, from its rows. A board the user's stop cut short is no failure.
struct BoardTally {
    int passed = 0, failed = 0, stopped = 0;

    void add(const BoardRow& row) { ++(row.passed ? passed : row.stopped() ? stopped : failed); }
    int total() const { return passed + failed + stopped; }
};

// The production station's view: its settings, 开始/停止, a state large enough to read from
// across the bench, the run's counters and the boards done. It runs nothing itself: the
// production loop listens to its requests and drives it through the show_ methods.
class ProductionPanel : public QWidget {
    Q_OBJECT

public:
    // The table keeps the newest boards, at the top; the counters keep counting beyond it.
    static constexpr int MAX_ROWS = 1000;

    ProductionPanel(const Fields& fields, const FormBuilder& form, Host& host,
                    QWidget* parent = nullptr);

    // A run starts (the table and this run's counters begin afresh; the counters since the
    // window opened go on) or has ended: the settings are locked while it runs, 停止 is the one
    // button then.
    void set_running(bool running);

    void show_waiting();
    // The probe failed while the station waits (lost, with its cause and what to do), or works
    // again.
    void show_probe_lost(bool lost, const QString& detail);
    // The run refused to start: the reason itself, where the state shows.
    void show_refused(const QString& reason);
    // This run's counters in words.
    QString run_summary() const;
    void show_board_started(int index, const QString& unique_id);
    void show_board_result(const BoardRow& row);
    // The run is over; summary says how it went.
    void show_finished(const QString& summary);

Q_SIGNALS:
    // Only for settings that make sense: the user has been told what is wrong otherwise.
    void start_requested();
    void stop_requested();
    void running_changed(bool running);

private:
    QWidget* build_settings(const FormBuilder& form);
    QWidget* build_station();
    void browse_image();
    void browse_log();
    void browse_ledger();
    void on_start();
    // The first thing wrong with the settings, as the user is told it: {title, message}.
    std::pair<QString, QString> setup_problem() const;
    void show_state(const QString& text, const char* state, const QString& detail = {});
    void show_tally();
    // The number the next board gets and the whole ledger's tallies, read afresh: other
    // stations share the ledger.
    void show_ledger();
    void add_table_row(const BoardRow& row);

    const Fields& fields_;
    Host& host_;
    bool running_ = false;
    BoardTally tally_;     // this run
    BoardTally session_;   // since the window opened
    QString last_verdict_; // "PASS #3", shown while the next board is awaited
    QWidget* settings_ = nullptr;
    QLabel* state_ = nullptr;
    QLabel* detail_ = nullptr;
    QLabel* passed_ = nullptr;
    QLabel* failed_ = nullptr;
    QLabel* total_ = nullptr;
    QLabel* session_label_ = nullptr;
    QLabel* next_serial_ = nullptr;
    QLabel* ledger_tally_ = nullptr;
    QLabel* last_uid_ = nullptr;
    QLabel* last_serial_ = nullptr;
    QPushButton* start_ = nullptr;
    QPushButton* stop_ = nullptr;
    QTableWidget* table_ = nullptr;
};

} // namespace corvane::app_gui
