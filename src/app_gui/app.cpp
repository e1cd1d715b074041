// The main window: its start-up and closing event, and the handlers of its fields and top bar.
#include "app_gui/app.hpp"

#include "app_gui/probe_watcher.hpp"

#include "app_gui/about_box.hpp"
#include "app_gui/chip_card.hpp"
#include "app_gui/explain.hpp"
#include "app_gui/job_controller.hpp"
#include "app_gui/merge_dialog.hpp"
#include "app_gui/pad_dialog.hpp"
#include "app_gui/probe_watcher.hpp"
#include "app_gui/production_controller.hpp"
#include "app_gui/serial_dialog.hpp"
#include "app_gui/theme.hpp"
#include "app_gui/widget_helpers.hpp"
#include "common/file_io.hpp"
#include "common/text.hpp"
#include "fw_image/fw_image.hpp"
#include "openocd_runner/commands.hpp"
#include "openocd_runner/toolchain.hpp"

#include <fmt/format.h>

#include <QCloseEvent>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTime>
#include <QTimer>

#include <algorithm>
#include <filesystem>

#ifdef _WIN32
#include <windows.h>

// <windows.h>, which Qt brings in on Windows, defines "interface" as "struct".
#ifdef interface
#undef interface
#endif
#endif

namespace corvane::app_gui {

namespace fs = std::filesystem;
using key = config::key;
namespace ocd = openocd_runner;

namespace {

constexpr const char* SOURCE_CONFIGURED = "已配置";
constexpr const char* SOURCE_CUSTOM = "自定义";

void set_app_user_model_id() {
#ifdef _WIN32
    // Groups the taskbar button under our own identity instead of the host process's. Looked
    // up at run time: a shell32 without it (or headers without it) simply leaves the default.
    using SetId = HRESULT(WINAPI*)(PCWSTR);
    if (HMODULE shell = LoadLibraryW(L"shell32.dll")) {
        if (auto set_id = reinterpret_cast<SetId>(reinterpret_cast<void*>(
                GetProcAddress(shell, "SetCurrentProcessExplicitAppUserModelID"))))
            (void)set_id(L"tarnwick.Corvane");
    }
#endif
}

} // namespace

QSize initial_size(const QSize& available) {
    // The window manager's frame and title bar come on top of the size asked for.
    constexpr int frame_width = 16, frame_height = 48;
    return QSize(std::clamp(available.width() - frame_width, MIN_WIDTH, 1280),
                 std::clamp(available.height() - frame_height, MIN_HEIGHT, 950));
}

std::optional<std::string> scripts_beside(const std::string& exe) {
    if (exe.empty())
        return std::nullopt;
    const fs::path dir = (u8path(exe).parent_path().parent_path() / "share" / "openocd" / "scripts")
                             .lexically_normal();
    if (!is_dir(dir))
        return std::nullopt;
    return path_text(dir);
}

App::StartSettings App::load_settings(Host& host) {
    config::LoadResult loaded = config::load_settings_reporting(host.settings_location());
    StartSettings out{
        std::move(loaded.record), std::move(loaded.unreadable), {}, {}, SOURCE_CONFIGURED};
    // The next save replaces the file: what the user had in it is kept before that.
    if (loaded.damaged) {
        try {
            out.set_aside = path_text(config::set_aside_damaged(host.settings_location()));
        } catch (const std::exception& e) {
            out.set_aside_failed = e.what();
        }
    }
    if (!is_file_utf8(config::text_setting(out.record, key::openocd))) {
        const ocd::ToolchainLocation loc = ocd::locate_toolchain(host.toolchain_env());
        out.record[key::openocd.str()] = loc.exe;
        out.record[key::scripts.str()] = loc.scripts;
        out.toolchain_source = q(loc.source);
    }
    return out;
}

App::App(std::shared_ptr<Host> host, std::chrono::milliseconds auto_close, QWidget* parent)
    : App(host, load_settings(*host), auto_close, parent) {}

// The settings, a toolchain when the stored one is gone, and the fields come with the members.
App::App(std::shared_ptr<Host> host, const StartSettings& start,
         std::chrono::milliseconds auto_close, QWidget* parent)
    : QWidget(parent), host_(std::move(host)), fields_(start.record, this),
      _toolchain_source(start.toolchain_source) {
    theme::install();
    setObjectName("App");

    // The window stays hidden while it is built.
    setWindowTitle(QString("%1 v%2 — GD32 固件烧录 · 补齐 · 镜像拼接").arg(APP_NAME, APP_VERSION));
    set_app_user_model_id();
    // Never larger than the screen's free area (a 1366×768 laptop, 150 % scaling): the body
    // scrolls instead; small enough for any screen at 200 %.
    setMinimumSize(MIN_WIDTH, MIN_HEIGHT);
    resize(initial_size(screen() ? screen()->availableGeometry().size() : QSize(960, 950)));
    set_icon();

    // Watching starts after the loaded values are in: loading them is no edit of the user's.
    for (const config::Key k : {key::openocd, key::scripts})
        connect(&v(k), &Field::written, this,
                handler(&App::_mark_custom_toolchain, "_mark_custom_toolchain"));
    v_toolchain = new Field(Field::Kind::Text, this);
    v_toolchain->set_text("工具链: " + _toolchain_source);
    v_status = new Field(Field::Kind::Text, this);
    v_pad_result = new Field(Field::Kind::Text, this);
    v_merge_result = new Field(Field::Kind::Text, this);

    job_ = new JobController(this);
    run_ticker_ = new QTimer(this);
    run_ticker_->setInterval(1000);
    connect(run_ticker_, &QTimer::timeout, this,
            [this] { run_handler("tick", [this] { show_running(); }); });
    connect(job_, &JobController::busy_changed, this,
            [this](bool busy) { run_handler("_busy", [&] { _busy(busy); }); });
    connect(job_, &JobController::progress, this, [this](int percent, const QString& text) {
        run_handler("_poll", [&] { show_progress(percent, text); });
    });
    connect(job_, &JobController::output, this,
            [this](const QStringList& lines, RunLog::Kind kind) {
                run_handler("_poll", [&] { log_kind(lines, kind); });
            });
    connect(job_, &JobController::result, this, [this](const engine::OperationResult& r) {
        run_handler("_poll", [&] { chip_->learn(r, QTime::currentTime()); });
    });
    connect(job_, &JobController::finished, this, [this](const QString& status, bool failed) {
        run_handler("_poll", [&] { _on_job_finished(status, failed); });
    });

    // The widgets, in the appearance and the mode the user left. A firmware file dropped
    // anywhere on the window is the one to program.
    theme::set_appearance_mode(v(key::appearance).text());
    build_widgets();
    restore_looks();
    accept_file_drops(this, v(key::firmware));
    _set_status("就绪");

    _log(QString("%1 v%2 — OpenOCD 烧录 · 固件补齐 · 镜像拼接").arg(APP_NAME, APP_VERSION));
    _log(QString("工具链: %1 (%2)").arg(v(key::openocd).text(), _toolchain_source));
    if (start.unreadable) {
        _log(QString("无法读取设置文件: %1").arg(q(*start.unreadable)));
        _log("  本次运行不保存设置, 以免覆盖该文件。");
    }
    if (start.set_aside)
        _log(QString("设置文件无法解析, 已另存为 %1; 本次使用默认设置。").arg(q(*start.set_aside)));
    if (start.set_aside_failed) {
        _log(QString("设置文件无法解析, 也无法另存一份: %1").arg(q(*start.set_aside_failed)));
        _log("  本次运行不保存设置, 以免覆盖该文件。");
    }
    save_blocked_ = start.unreadable || start.set_aside_failed;

    // The version query blocks, so it waits until the window is up.
    QTimer::singleShot(300, this, [this] {
        run_handler("version", [this] {
            if (const auto ver = ocd::version(v(key::openocd).utf8()))
                _log("  " + q(*ver));
        });
    });

    job_->start_polling();

    // A smoke test's run closes the window by itself.
    if (auto_close.count() > 0)
        QTimer::singleShot(auto_close, this, handler(&App::_on_close, "_on_close"));

    QTimer::singleShot(120, this, [this] { run_handler("show", [this] { show(); }); });
}

App::~App() {
    // The job and the tool dialogs use the fields and the host, which go before QWidget deletes
    // its children: they go first, and nothing they do on the way reaches the window.
    job_->disconnect(this);
    delete job_;
    station_->disconnect(this);
    delete station_;
    qDeleteAll(findChildren<ToolDialog*>(Qt::FindDirectChildrenOnly));
}

void App::set_icon() {
    // From the release layout first.
    const fs::path dir = host_->program_dir();
    for (const fs::path& candidate :
         {dir / "_internal" / "logo_flash.ico", dir / "logo_flash.ico"}) {
        std::error_code ec;
        if (fs::exists(candidate, ec)) {
            const QIcon icon(q(path_text(candidate)));
            if (!icon.isNull())
                setWindowIcon(icon);
            return;
        }
    }
}

std::function<void()> App::handler(void (App::*method)(), const char* name) {
    return guarded(name, [this, method] { (this->*method)(); });
}

void App::closeEvent(QCloseEvent* event) {
    // The window manager's close button goes through the close handler, which asks first
    // and closes (from inside this event: the event is then accepted here).
    if (!closing_)
        run_handler("_on_close", [this] { _on_close(); });
    if (closing_)
        event->accept();
    else
        event->ignore();
}

// ---------------------------------------------------------------------------------------------
// Toolchain, choosers, selections

void App::_mark_custom_toolchain() {
    if (_toolchain_source == SOURCE_CUSTOM)
        return;
    _toolchain_source = SOURCE_CUSTOM;
    v_toolchain->set_text("工具链: " + _toolchain_source);
}

void App::_relocate_toolchain() {
    const ocd::ToolchainLocation loc = ocd::locate_toolchain(host_->toolchain_env());
    // An OpenOCD found on the search path names no scripts; an installed one keeps them beside
    // its bin folder.
    std::string scripts = loc.scripts;
    if (scripts.empty())
        scripts = scripts_beside(loc.exe).value_or("");
    v(key::openocd).set_text(q(loc.exe));
    v(key::scripts).set_text(q(scripts));
    _toolchain_source = q(loc.source);
    v_toolchain->set_text("工具链: " + _toolchain_source);
    const auto ver = ocd::version(loc.exe);
    _log(QString("工具链定位: %1 (%2)%3")
             .arg(q(loc.exe), _toolchain_source, ver ? "  " + q(*ver) : QString()));
}

void App::_browse_openocd() {
    if (const auto path = host_->open_file(this, "选择 OpenOCD",
                                           {{"OpenOCD", "openocd.exe"}, {"所有文件", "*.*"}},
                                           host_->start_dir_for(v(key::openocd).text()))) {
        host_->remember_choice(*path);
        v(key::openocd).set_text(*path);
    }
}

void App::_browse_scripts() {
    // An OpenOCD found on the search path names no scripts; an installed one keeps them in
    // ../share/openocd/scripts, where the chooser then opens.
    QString start = v(key::scripts).text();
    if (!is_dir_utf8(start.toStdString()))
        if (const auto beside = scripts_beside(v(key::openocd).utf8()))
            start = q(*beside);
    if (const auto path =
            host_->choose_folder(this, "选择 OpenOCD scripts 目录", host_->start_dir_for(start))) {
        host_->remember_choice(*path, true);
        v(key::scripts).set_text(*path);
    }
}

void App::_browse_firmware() {
    if (const auto path = host_->open_file(this, "选择固件",
                                           {{"固件文件", "*.bin *.hex *.elf"}, {"所有文件", "*.*"}},
                                           host_->start_dir_for(v(key::firmware).text()))) {
        host_->remember_choice(*path);
        v(key::firmware).set_text(*path);
    }
}

namespace {

constexpr qsizetype RECENT_FIRMWARE = 10;

bool same_file_name(const QString& a, const QString& b) {
#ifdef _WIN32
    return a.compare(b, Qt::CaseInsensitive) == 0;
#else
    return a == b;
#endif
}

} // namespace

void App::_remember_firmware() {
    // Only a file that is there: typing a path passes through names that are not.
    const QString path = v(key::firmware).text().trimmed();
    if (!is_file_utf8(path.toStdString()))
        return;
    QStringList recent = v(key::recent_firmware).list();
    if (!recent.isEmpty() && recent.front() == path)
        return;
    recent.removeIf([&](const QString& entry) { return same_file_name(entry, path); });
    recent.prepend(path);
    v(key::recent_firmware).set_list(recent.mid(0, RECENT_FIRMWARE));
}

void App::_fill_recent_firmware(QMenu* menu) {
    menu->clear();
    for (const QString& path : v(key::recent_firmware).list()) {
        QString shown = path;
        shown.replace('&', "&&"); // a name, not a mnemonic
        QAction* pick = menu->addAction(shown);
        // A file moved or deleted since stays listed, so the user sees where it was.
        if (!is_file_utf8(path.toStdString())) {
            pick->setText(shown + "  (不存在)");
            pick->setEnabled(false);
        }
        connect(pick, &QAction::triggered, this, [this, path] { v(key::firmware).set_text(path); });
    }
}

namespace {

// Kind and serial; the port too where the serial alone does not tell the probe.
QString probe_entry(const probes::Probe& p) {
    QString text = q(p.kind) + "  " + (p.serial.empty() ? QString("(无序列号)") : q(p.serial));
    if (p.shared_serial)
        text += QString("  (USB %1)").arg(p.location.empty() ? "位置未知" : q(p.location));
    if (!p.openable)
        text += "  (无法打开)";
    return text.replace('&', "&&"); // a name, not a mnemonic
}

} // namespace

void App::_fill_probe_menu(QMenu* menu) {
    menu->clear();
    const probes::Listing& listing = probe_watcher_->listing();
    for (const probes::Probe& p : listing.probes) {
        QAction* pick = menu->addAction(probe_entry(p));
        pick->setToolTip(QString("%1\nVID:PID %2  USB %3")
                             .arg(q(p.product), q(probes::vid_pid(p.vid, p.pid)), q(p.location)));
        connect(pick, &QAction::triggered, this,
                [this, p] { run_handler("_choose_probe", [this, &p] { _choose_probe(p); }); });
    }
    if (listing.probes.empty())
        menu->addAction("未找到烧录器")->setEnabled(false);
    for (const std::string& warning : listing.warnings)
        menu->addAction(q(warning))->setEnabled(false);
}

void App::_choose_probe(const probes::Probe& p) {
    v(key::probe).set_text(q(p.profile));
    v(key::interface_cfg).set_text(q(probes::interface_file(p.family)));
    v(key::serial).set_text(q(p.serial));
    QStringList lines{QString("烧录器: %1 %2 (%3, VID:PID %4, USB %5)")
                          .arg(q(p.kind), q(p.serial), q(p.product),
                               q(probes::vid_pid(p.vid, p.pid)), q(p.location))};
    for (const std::string& note : p.notes)
        lines << q(note);
    log_batch(lines);
}

void App::_show_firmware_info() {
    const std::string path = trim(v(key::firmware).utf8());
    std::error_code ec;
    const fs::path file = u8path(path);
    if (path.empty() || !fs::is_regular_file(file, ec)) {
        fw_info_of_.clear();
        fw_info_->clear();
        return;
    }
    const auto size = fs::file_size(file, ec);
    const auto time = fs::last_write_time(file, ec).time_since_epoch().count();
    const QString identity = QString("%1|%2|%3").arg(q(path)).arg(size).arg(time);
    if (identity == fw_info_of_)
        return;
    fw_info_of_ = identity;
    try {
        const fw_image::Image image = fw_image::read_image(file, fw_image::FLASH_BASE_DEFAULT);
        fw_info_->setText(
            q(fmt::format("{}  {} B  CRC-32 0x{:08X}", fw_image::format_name(image.format),
                          image.total_size(), fw_image::crc32(image))));
        fw_info_->setProperty("failed", false);
    } catch (const std::exception& e) {
        fw_info_->setText("无法读取: " + in_chinese_line(q(e.what())));
        fw_info_->setProperty("failed", true);
    }
    fw_info_->style()->unpolish(fw_info_);
    fw_info_->style()->polish(fw_info_);
}

void App::_on_chip_change() {
    const std::string chip = v(key::chip).utf8();
    v(key::flash_size).set_text(q(ocd::chip_flash_size(chip)));
    v(key::target).set_text(q(ocd::chip_target(chip)));
}

void App::_on_probe_change() {
    const std::string probe = v(key::probe).utf8();
    for (const auto& p : ocd::PROBE_PROFILES)
        if (p.name == probe && !p.interface.empty())
            v(key::interface_cfg).set_text(q(p.interface));
    // A probe on the network needs its address, and OpenOCD has no field for it but a command.
    const bool tcp = probe == ocd::CMSIS_DAP_TCP_PROBE;
    if (auto* extra = findChild<QLineEdit*>(q(key::extra.name()))) {
        extra->setPlaceholderText(tcp ? q(ocd::CMSIS_DAP_TCP_EXTRA) : QString());
        extra->setToolTip(extra->placeholderText()); // whole, where the entry is too narrow
    }
    if (tcp && v(key::extra).utf8().find("cmsis-dap tcp host") == std::string::npos)
        _log(QString("CMSIS-DAP (TCP): 在 \"额外命令\" 中填写探针的地址和端口: %1")
                 .arg(q(ocd::CMSIS_DAP_TCP_EXTRA)));
}

void App::_set_appearance(const QString& mode) {
    theme::set_appearance_mode(mode);
    v(key::appearance).set_text(theme::appearance_mode());
}

void App::restore_looks() {
    if (v(key::window_mode).text() == "production") {
        findChild<QPushButton*>("seg_production")->setChecked(true);
        _set_production_mode(true);
    }
    arrange();
}

// ---------------------------------------------------------------------------------------------
// The top bar's windows. Several pad and merge dialogs may be open at once; they show the same
// fields. What they report goes to the run log and the status bar.

void App::show_tool(ToolDialog* dialog) {
    connect(dialog, &ToolDialog::logged, this,
            [this](const QString& line) { run_handler("logged", [&] { _log(line); }); });
    connect(dialog, &ToolDialog::succeeded, this, [this](const QString& status) {
        run_handler("succeeded", [&] {
            _set_status(status);
            _save();
        });
    });
    connect(dialog, &ToolDialog::failed, this, [this](const QString& status) {
        run_handler("failed", [&] { _set_status(status, true); });
    });
    dialog->show();
}

void App::_open_pad_dialog() {
    show_tool(new PadDialog(this, fields_, *v_pad_result, *host_));
}

void App::_open_merge_dialog() {
    show_tool(new MergeDialog(this, fields_, *v_merge_result, *host_));
}

void App::_open_serial_dialog() {
    show_tool(new SerialDialog(this, fields_, *host_));
}

void App::_show_about() {
    // The open box takes all input, yet a request may still arrive (one queued before the box
    // opened): it brings the box forward, never a second one.
    if (about_) {
        about_->raise();
        about_->activateWindow();
        return;
    }
    about_ = new AboutBox(this);
    about_->show();
}

} // namespace corvane::app_gui
