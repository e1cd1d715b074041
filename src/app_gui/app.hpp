#pragma once

#include "app_gui/bound_field.hpp"
#include "app_gui/host.hpp"
#include "app_gui/log_queue.hpp"
#include "config/config.hpp"
#include "openocd_runner/classify.hpp"

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QBoxLayout;
class QComboBox;
class QDialog;
class QFrame;
class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

namespace corvane::openocd_runner {
class OcdProcess;
using Script = std::vector<std::string>;
} // namespace corvane::openocd_runner

namespace corvane::app_gui {

class RunLog;

// What a field row holds: an entry, or a combo box offering values.
struct WidgetKind {
    enum class Type { Entry, ReadOnlyCombo, EditableCombo } type = Type::Entry;
    QStringList values;
    bool disabled = false;
    std::function<void()> on_pick; // a value picked from a combo box's list

    static WidgetKind combo(Type type, QStringList values, std::function<void()> on_pick = {}) {
        WidgetKind k;
        k.type = type;
        k.values = std::move(values);
        k.on_pick = std::move(on_pick);
        return k;
    }
    static WidgetKind shown_only() {
        WidgetKind k;
        k.disabled = true;
        return k;
    }
};

// The main window. Its handlers are public: the tests drive them as the buttons do.
class App : public QWidget {
    Q_OBJECT

public:
    // auto_close > 0 closes the window by itself after that time (the --seconds smoke test).
    explicit App(std::shared_ptr<Host> host, std::chrono::milliseconds auto_close = {},
                 QWidget* parent = nullptr);
    ~App() override;

    // --- state ---
    config::Settings cfg;
    Field& v(std::string_view key) const; // one field per settings key
    QString _toolchain_source;
    Field* v_toolchain = nullptr;
    Field* v_status = nullptr;
    Field* v_pad_result = nullptr;
    Field* v_merge_result = nullptr;
    std::unique_ptr<openocd_runner::OcdProcess> proc;
    // A read in progress: OpenOCD's dump, and the output it becomes once the read succeeded.
    struct PendingDump {
        std::filesystem::path dump;
        std::filesystem::path target;
    };
    std::optional<PendingDump> pending_dump;
    QTimer* _poll_job = nullptr;
    std::shared_ptr<LogQueue> _log_q;
    std::vector<QPushButton*> _op_buttons;
    QPushButton* btn_stop = nullptr;
    RunLog* txt_log = nullptr;
    QProgressBar* busy_bar = nullptr;

    // --- main window handlers ---
    void _browse_openocd();
    void _browse_scripts();
    void _browse_firmware();
    void _relocate_toolchain();
    void _mark_custom_toolchain();
    void _on_chip_change();
    void _on_probe_change();
    void _set_appearance(const QString& mode);

    // --- device operations, run log, closing ---
    void _on_detect();
    void _on_flash();
    void _on_erase();
    void _on_read();
    void _on_reset();
    void _on_unlock();
    void _on_lock();
    void _on_stop();
    // False: not started. success_note is logged after "[完成]" (what the user must do next).
    bool _start(const QString& title, const openocd_runner::Script& script,
                const QString& success_note = {});
    int _finish_dump(int status);
    bool _check_tools();
    bool _check_firmware(const std::string& firmware); // fits the flash; logs its fingerprint
    std::vector<std::string> _build_cmd(const openocd_runner::Script& script) const;
    void _poll();
    void _busy(bool flag);
    void _log(const QString& line);
    void _clear_log();
    // A failed run's status shows in the error colour until the next status.
    void _set_status(const QString& text, bool failed = false);
    void _save();
    void _on_close();
    static QString time_stamp();

    // --- pad, merge and about ---
    QDialog* _open_pad_dialog();
    QDialog* _open_merge_dialog();
    QDialog* _show_about();
    void _center_dialog(QWidget* dialog, int w, int h);
    void _browse_pad_in();
    void _browse_pad_out();
    void _browse_bl();
    void _browse_app();
    void _browse_merge_out();
    void _suggest_merge_output();
    void _on_pad();
    void _on_merge();

    // Runs a handler as the event loop would: an exception is reported on the error stream and
    // the window goes on.
    void run_handler(const char* name, const std::function<void()>& fn);

Q_SIGNALS:
    // The close handler has finished: settings saved, window gone.
    void closed();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    using Handler = void (App::*)();
    std::function<void()> handler(Handler method, const char* name);

    std::pair<QFrame*, QWidget*> _card(QWidget* parent, const QString& title,
                                       const QString& button = {}, Handler on_button = nullptr,
                                       const char* button_name = nullptr,
                                       Field* label_field = nullptr);
    QWidget* _field(QWidget* parent, const QString& label, std::string_view key,
                    Handler browse = nullptr, const char* browse_name = nullptr);
    std::pair<QWidget*, QWidget*> _field_pair(QWidget* parent, const QString& label1,
                                              std::string_view key1, const QString& label2,
                                              std::string_view key2, const WidgetKind& kind1 = {},
                                              const WidgetKind& kind2 = {}, int width2 = 0);
    QWidget* _mk_widget(QWidget* parent, const WidgetKind& kind, std::string_view key);

    // Parent for message boxes and file dialogs: the window of ours the user is working in.
    QWidget* active_window();
    void build_widgets();
    QBoxLayout* build_top_bar();
    void flush_log();
    static void stop_and_wait(openocd_runner::OcdProcess& job);

    std::shared_ptr<Host> host_;
    std::map<std::string, Field*, std::less<>> fields_;
    QStringList pending_log_;
    QString batch_stamp_; // one poll's lines arrive together and share their time stamp
    int log_batch_depth_ = 0;
    bool closing_ = false;
    // The current job's lines are read on its worker; the result is judged once its done
    // message has been taken from the queue, which orders the two.
    std::shared_ptr<openocd_runner::RunReader> run_reader_;
    bool stop_requested_ = false;
    QString success_note_; // of the current job
    bool asking_to_close_ = false;
    QPointer<QDialog> about_; // at most one about box
};

} // namespace corvane::app_gui
