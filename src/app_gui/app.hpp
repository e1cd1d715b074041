#pragma once

#include "app_gui/bound_field.hpp"
#include "app_gui/form_builder.hpp"
#include "app_gui/host.hpp"
#include "app_gui/job_controller.hpp"
#include "app_gui/run_log.hpp"
#include "config/config.hpp"
#include "fw_image/image.hpp"

#include <QElapsedTimer>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QBoxLayout;
class QLabel;
class QScrollArea;
class QSplitter;
class QVBoxLayout;
class QMenu;
class QProgressBar;
class QPushButton;
class QTimer;

namespace corvane::openocd_runner {
using Script = std::vector<std::string>;
} // namespace corvane::openocd_runner

namespace corvane::app_gui {

class AboutBox;
class OptionBytesDialog;
class ChipCard;
class ProbeWatcher;
class ProductionController;
class ProductionPanel;
class RunLog;
class ToolDialog;

// The window's smallest size, and its first size on a screen with this free area: as large as
// the layout wants (1280×950), never larger than the screen, never below the smallest.
inline constexpr int MIN_WIDTH = 680, MIN_HEIGHT = 420;
QSize initial_size(const QSize& available);
// From this width the cards stand side by side: the probe beside the firmware, the chip beside
// the operations.
inline constexpr int WIDE_WIDTH = 1200;
// The run log gets the height the settings leave, but at least this many lines (fewer in the
// production mode, whose panel holds the boards' table) while there is room: a 1366×768 screen
// leaves it 12 and more.
inline constexpr int LOG_LINES = 8, PRODUCTION_LOG_LINES = 4;

// The scripts directory an installed OpenOCD keeps beside its bin folder
// (../share/openocd/scripts), when it is there.
std::optional<std::string> scripts_beside(const std::string& exe);

// The main window: the probe, toolchain, chip and firmware fields, the run log, the device
// operations and the top bar that opens the pad and merge tools and the about box.
class App : public QWidget {
    Q_OBJECT

public:
    // auto_close > 0 closes the window by itself after that time (the --seconds smoke test).
    explicit App(std::shared_ptr<Host> host, std::chrono::milliseconds auto_close = {},
                 QWidget* parent = nullptr);
    ~App() override;

Q_SIGNALS:
    // The close handler has finished: settings saved, window gone.
    void closed();

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    Field& v(config::Key key) const { return fields_[key]; }

    // The stored settings, a located toolchain in place of a stored one that is gone.
    struct StartSettings {
        config::Settings record;
        std::optional<std::string> unreadable; // why the settings file could not be read
        // A damaged settings file: where its copy went, or why it could not be copied.
        std::optional<std::string> set_aside, set_aside_failed;
        QString toolchain_source;
    };
    static StartSettings load_settings(Host& host);
    App(std::shared_ptr<Host> host, const StartSettings& start,
        std::chrono::milliseconds auto_close, QWidget* parent);

    void set_icon();
    std::function<void()> handler(void (App::*method)(), const char* name);

    // Widgets (app_widgets.cpp)
    void build_widgets();
    QBoxLayout* build_top_bar();
    void build_probe_card(QBoxLayout* body);
    void add_connect_under_reset(QWidget* speed);
    // Beside the serial field: the attached probes in a drop-down, and a button to list them
    // again.
    void add_probe_choice(QWidget* serial);
    void _fill_probe_menu(QMenu* menu);
    // The probe's kind, interface and serial into the fields; what to know about it to the log.
    void _choose_probe(const probes::Probe& probe);
    void build_chip_card(QBoxLayout* body);
    QWidget* build_log_card();
    void build_operations_card(QBoxLayout* body);
    // Cards side by side on a wide window, one above the other on a narrow one.
    void arrange();
    // The settings as high as they want, the run log the rest but at least LOG_LINES lines,
    // or the log's height the user chose with the splitter.
    void fit_splitter();
    int log_height_for(int lines) const;
    QBoxLayout* build_status_bar();
    QWidget* build_mode_switch();
    void build_production_panel(QBoxLayout* body);

    // The production station (app_production.cpp): a mode of the window, its panel in place of
    // the chip card and the operations.
    void _set_production_mode(bool on);
    void _on_production_running(bool running);
    void _on_production_start();
    void _on_production_stop();
    // The station loop behind the panel: its events to the panel and the run log.
    void wire_station();
    void _on_station_finished(const QString& summary, const QStringList& lines, bool failed);

    // Toolchain, choosers, selections (app.cpp)
    void _browse_openocd();
    void _browse_scripts();
    void _browse_firmware();
    // The firmware field keeps the files last used in its drop-down, newest first.
    void _remember_firmware();
    void _fill_recent_firmware(QMenu* menu);
    void _relocate_toolchain();
    void _mark_custom_toolchain();
    void _on_chip_change();
    void _on_probe_change();
    void _set_appearance(const QString& mode);
    // The appearance and the mode the user left the window in.
    void restore_looks();
    void _show_firmware_info();

    // The top bar's windows (app.cpp)
    void _open_pad_dialog();
    void _open_merge_dialog();
    void _open_serial_dialog();
    void _show_about();
    void show_tool(ToolDialog* dialog);

    // Device operations, run log, status, closing (operations.cpp)
    void _on_detect();
    void _on_flash();
    void _on_erase();
    void _on_read();
    void _on_reset();
    void _on_unlock();
    void _on_lock();
    void _on_compare();
    void _on_blank_check();
    void _open_option_bytes();
    void _run_option_bytes(std::vector<std::string> settings);
    void _on_stop();
    // The request for an operation with the window's fields.
    engine::OperationRequest _request(openocd_runner::Operation operation) const;
    // The engine's checks before a run: a flash's firmware (its fingerprint logged), the
    // script's arguments. No value when they refused the request (the user is told).
    std::optional<engine::Prepared> _prepare(engine::OperationRequest request);
    // Runs the operation unless a job runs or the tools or settings are wrong (the user is
    // told).
    void _start(engine::Prepared prepared);
    // Prepares and runs.
    void _run(openocd_runner::Operation operation);
    // The tools must be there for `what` (an operation's title, or 量产).
    bool _check_tools(const QString& what);
    // An operation the window refused before it started: the error box, and the status bar
    // says what did not run and why.
    void refuse(const QString& what, const QString& title, const QString& message);
    // The probe settings of the window's fields; ArgumentError for a speed that is none.
    openocd_runner::ProbeConfig _probe() const;
    void _busy(bool flag);
    void show_running();
    // The busy bar measures the run once it reports how far it has come.
    void show_progress(int percent, const QString& text);
    void _log(const QString& line);
    void log_batch(const QStringList& lines); // one stamp for all
    void log_kind(const QStringList& lines, RunLog::Kind kind);
    void _clear_log();
    void _save_log(); // the run log's lines to a text file the user chooses
    // A failed run's status shows in the error colour until the next status.
    void _set_status(const QString& text, bool failed = false);
    void _on_job_finished(const QString& status, bool failed);
    void _save();
    void _on_close();

    std::shared_ptr<Host> host_;
    Fields fields_;
    const FormBuilder form_{fields_};
    QString _toolchain_source;
    Field* v_toolchain = nullptr;
    Field* v_status = nullptr;
    Field* v_pad_result = nullptr;
    Field* v_merge_result = nullptr;
    JobController* job_ = nullptr;
    std::vector<QPushButton*> _op_buttons;
    QPushButton* btn_stop = nullptr;
    RunLog* txt_log = nullptr;
    QLabel* fw_info_ = nullptr;
    QString fw_info_of_; // the file (path, size, time) fw_info_ describes: read once, not per key
    QProgressBar* busy_bar = nullptr;
    QLabel* progress_text_ = nullptr; // beside the bar: phase, percent, rate, time left
    ChipCard* chip_ = nullptr;
    QSplitter* splitter_ = nullptr; // the settings above, the run log below
    QScrollArea* body_scroll_ = nullptr;
    QVBoxLayout* body_ = nullptr;
    QBoxLayout* settings_row_ = nullptr;
    QBoxLayout* bottom_row_ = nullptr;
    QWidget* log_card_ = nullptr;
    bool wide_ = false;
    QPointer<AboutBox> about_;                 // at most one about box
    QPointer<OptionBytesDialog> option_bytes_; // at most one option bytes dialog
    bool closing_ = false;
    bool save_blocked_ = false; // a damaged settings file could not be kept: never saved over
    bool asking_to_close_ = false;
    QString running_; // the title of the operation that runs (status bar, exit question)
    QElapsedTimer run_clock_;
    QTimer* run_ticker_ = nullptr;
    QPointer<QPushButton> last_op_;    // what F5 repeats
    QPointer<QPushButton> focus_back_; // the pressed button, to take the focus back after the run
    QWidget* mode_switch_ = nullptr;
    QWidget* probe_card_ = nullptr;
    QWidget* chip_card_ = nullptr;
    QWidget* operations_card_ = nullptr;
    ProductionPanel* production_ = nullptr;
    // The production loop, given the settings the panel accepted, and its stop.
    std::function<void()> production_runner_;
    std::function<void()> production_stopper_;
    ProductionController* station_ = nullptr;
    ProbeWatcher* probe_watcher_ = nullptr;
};

} // namespace corvane::app_gui
