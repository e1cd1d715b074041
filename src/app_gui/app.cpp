#include "app_gui/app.hpp"
#include "app_gui/widget_helpers.hpp"

#include "app_gui/run_log.hpp"
#include "app_gui/theme.hpp"
#include "common/file_io.hpp"
#include "common/text.hpp"
#include "fw_image/fw_image.hpp"
#include "openocd_runner/commands.hpp"
#include "openocd_runner/job.hpp"
#include "openocd_runner/toolchain.hpp"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <iostream>
#include <set>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>

// <windows.h>, which Qt brings in on Windows, defines "interface" as "struct".
#ifdef interface
#undef interface
#endif
#endif

namespace corvane::app_gui {

namespace fs = std::filesystem;
namespace ocd = openocd_runner;

namespace {

constexpr const char* SOURCE_CONFIGURED = "已配置";
constexpr const char* SOURCE_CUSTOM = "自定义";

QPushButton* button(const QString& caption, QWidget* parent, const char* name, int w = 0,
                    int h = 0) {
    auto* b = new QPushButton(caption, parent);
    b->setObjectName(name);
    b->setCursor(Qt::PointingHandCursor);
    // In a dialog, Enter in a field would otherwise press the first button: a file chooser.
    b->setAutoDefault(false);
    if (w > 0)
        b->setFixedWidth(w);
    if (h > 0) {
        b->setFixedHeight(h);
        b->setProperty("fixed_height", h); // the style sheet keeps it over its padding
    }
    return b;
}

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

QStringList probe_names() {
    QStringList out;
    for (const auto& p : ocd::PROBE_PROFILES)
        out << q(p.name);
    return out;
}

QStringList interface_files() {
    std::set<std::string_view> files;
    for (const auto& p : ocd::PROBE_PROFILES)
        if (!p.interface.empty())
            files.insert(p.interface);
    QStringList out;
    for (std::string_view f : files)
        out << q(f);
    return out;
}

QStringList chip_models() {
    QStringList out;
    for (const auto& c : fw_image::CHIP_PROFILES)
        out << q(c.model);
    return out;
}

// The start of a field row: 4 px above, its label 150 px wide at the left.
QHBoxLayout* field_row_with_label(QWidget* row, const QString& text) {
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 4, 0, 0);
    h->setSpacing(0);
    QLabel* l = label(text, row);
    l->setFixedWidth(150);
    h->addWidget(l);
    return h;
}

} // namespace

App::App(std::shared_ptr<Host> host, std::chrono::milliseconds auto_close, QWidget* parent)
    : QWidget(parent), host_(std::move(host)) {
    theme::install();
    setObjectName("App");

    // 1-3: title, taskbar identity, size; the window stays hidden while it is built.
    setWindowTitle(QString("%1 v%2 — GD32 固件烧录 · 补齐 · 镜像拼接").arg(APP_NAME, APP_VERSION));
    set_app_user_model_id();
    resize(960, 950);
    setMinimumSize(860, 800);

    // 4: icon, from the release layout first.
    const fs::path dir = host_->program_dir();
    for (const fs::path& candidate :
         {dir / "_internal" / "logo_flash.ico", dir / "logo_flash.ico"}) {
        std::error_code ec;
        if (fs::exists(candidate, ec)) {
            const QIcon icon(q(path_text(candidate)));
            if (!icon.isNull())
                setWindowIcon(icon);
            break;
        }
    }

    // 5: settings, and a toolchain when the stored one is gone.
    config::LoadResult loaded = config::load_settings_reporting(host_->settings_location());
    cfg = std::move(loaded.record);
    _toolchain_source = SOURCE_CONFIGURED;
    if (!is_file_utf8(config::text_setting(cfg, "openocd"))) {
        const ocd::ToolchainLocation loc = ocd::locate_toolchain(host_->toolchain_env());
        cfg["openocd"] = loc.exe;
        cfg["scripts"] = loc.scripts;
        _toolchain_source = q(loc.source);
    }

    // 6: fields; watching starts after the loaded values are in.
    for (const auto& item : config::DEFAULTS().items())
        fields_[item.key()] = Field::from_json(config::setting(cfg, item.key()), this);
    for (const char* key : {"openocd", "scripts"})
        connect(fields_.at(key), &Field::written, this,
                handler(&App::_mark_custom_toolchain, "_mark_custom_toolchain"));
    v_toolchain = new Field(Field::Kind::Text, this);
    v_toolchain->set_text("工具链: " + _toolchain_source);
    v_status = new Field(Field::Kind::Text, this);
    v_pad_result = new Field(Field::Kind::Text, this);
    v_merge_result = new Field(Field::Kind::Text, this);

    // 7: queue, no job, a poll timer that is not running yet.
    _log_q = std::make_shared<LogQueue>();
    _poll_job = new QTimer(this);
    _poll_job->setSingleShot(true);
    connect(_poll_job, &QTimer::timeout, this, handler(&App::_poll, "_poll"));

    // 8: widgets.
    build_widgets();
    _set_status("就绪");

    // 9: first log lines.
    _log(QString("%1 v%2 — OpenOCD 烧录 · 固件补齐 · 镜像拼接").arg(APP_NAME, APP_VERSION));
    _log(
        QString("工具链: %1 (%2)").arg(q(config::text_setting(cfg, "openocd")), _toolchain_source));
    if (loaded.unreadable) {
        _log(QString("无法读取设置文件: %1").arg(q(*loaded.unreadable)));
        _log("  本次运行不保存设置, 以免覆盖该文件。");
    }

    // 10: the version query blocks, so it waits until the window is up.
    QTimer::singleShot(300, this, [this] {
        run_handler("version", [this] {
            if (const auto ver = ocd::version(config::text_setting(cfg, "openocd")))
                _log("  " + q(*ver));
        });
    });

    // 11: the poll.
    _poll_job->start(80);

    // 12 is closeEvent. 13: the smoke-test close.
    if (auto_close.count() > 0)
        QTimer::singleShot(auto_close, this, handler(&App::_on_close, "_on_close"));

    // 14: show.
    QTimer::singleShot(120, this, [this] { run_handler("show", [this] { show(); }); });
}

App::~App() = default;

Field& App::v(std::string_view key) const {
    const auto it = fields_.find(key);
    if (it == fields_.end())
        throw std::out_of_range("no settings field " + std::string(key));
    return *it->second;
}

void App::run_handler(const char* name, const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        std::cerr << "Exception in " << name << ": " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "Exception in " << name << ": unknown error" << std::endl;
    }
}

std::function<void()> App::handler(Handler method, const char* name) {
    return [this, method, name] { run_handler(name, [this, method] { (this->*method)(); }); };
}

QWidget* App::active_window() {
    QWidget* active = QApplication::activeWindow();
    return active && (active == this || isAncestorOf(active)) ? active : this;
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
// Builders

std::pair<QFrame*, QWidget*> App::_card(QWidget* parent, const QString& title,
                                        const QString& button_caption, Handler on_button,
                                        const char* button_name, Field* label_field) {
    auto* card = new QFrame(parent);
    card->setObjectName("card");
    auto* outer = new QVBoxLayout(card);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(12, 8, 12, 0);
    header->setSpacing(8);
    QLabel* title_label = label(title, card);
    title_label->setFont(BOLD());
    header->addWidget(title_label);
    header->addStretch(1);
    if (!button_caption.isEmpty()) {
        QPushButton* b = button(button_caption, card, button_name, 72);
        connect(b, &QPushButton::clicked, this, handler(on_button, button_name));
        header->addWidget(b);
    }
    if (label_field) {
        QLabel* l = label({}, card, "muted");
        l->setObjectName("lbl_toolchain");
        bind(*label_field, l);
        header->addWidget(l);
    }
    outer->addLayout(header);

    auto* content = new QWidget(card);
    auto* inner = new QVBoxLayout(content);
    inner->setContentsMargins(12, 2, 12, 10);
    inner->setSpacing(0);
    outer->addWidget(content, 1);
    return {card, content};
}

QWidget* App::_mk_widget(QWidget* parent, const WidgetKind& kind, std::string_view key) {
    Field& field = v(key);
    QWidget* w = nullptr;
    if (kind.type == WidgetKind::Type::Entry) {
        auto* edit = new QLineEdit(parent);
        bind(field, edit);
        w = edit;
    } else {
        auto* combo = new QComboBox(parent);
        combo->setEditable(kind.type == WidgetKind::Type::EditableCombo);
        // A typed value is the field's, not a new entry of the offered list.
        combo->setInsertPolicy(QComboBox::NoInsert);
        // The style sheet's list colours apply to a styled delegate only.
        combo->setItemDelegate(new QStyledItemDelegate(combo));
        combo->addItems(kind.values);
        bind(field, combo);
        if (kind.on_pick)
            connect(combo, &QComboBox::activated, this,
                    [this, pick = kind.on_pick] { run_handler("pick", pick); });
        w = combo;
    }
    w->setObjectName(q(key));
    w->setEnabled(!kind.disabled);
    return w;
}

QWidget* App::_field(QWidget* parent, const QString& text, std::string_view key, Handler browse,
                     const char* browse_name) {
    auto* row = new QWidget(parent);
    QHBoxLayout* h = field_row_with_label(row, text);
    h->addWidget(_mk_widget(row, {}, key), 1);
    if (browse) {
        h->addSpacing(6);
        QPushButton* b = button("浏览", row, browse_name, 56);
        connect(b, &QPushButton::clicked, this, handler(browse, browse_name));
        h->addWidget(b);
    }
    if (parent->layout())
        parent->layout()->addWidget(row);
    return row;
}

std::pair<QWidget*, QWidget*> App::_field_pair(QWidget* parent, const QString& label1,
                                               std::string_view key1, const QString& label2,
                                               std::string_view key2, const WidgetKind& kind1,
                                               const WidgetKind& kind2, int width2) {
    auto* row = new QWidget(parent);
    QHBoxLayout* h = field_row_with_label(row, label1);
    QWidget* w1 = _mk_widget(row, kind1, key1);
    h->addWidget(w1, 1);
    QLabel* l2 = label(label2, row);
    l2->setFixedWidth(90);
    l2->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    h->addWidget(l2);
    h->addSpacing(4);
    QWidget* w2 = _mk_widget(row, kind2, key2);
    // Without a width of its own the second widget gets one wide enough for an interface file.
    w2->setFixedWidth(width2 > 0 ? width2 : 200);
    h->addWidget(w2);
    if (parent->layout())
        parent->layout()->addWidget(row);
    return {w1, w2};
}

QBoxLayout* App::build_top_bar() {
    auto* top = new QHBoxLayout;
    top->setContentsMargins(12, 10, 12, 0);
    top->setSpacing(10);
    QLabel* heading = label(APP_NAME, this);
    heading->setFont(TITLE_FONT());
    top->addWidget(heading);
    top->addWidget(label("GD32 固件烧录", this, "muted"));
    QPushButton* pad = button("补齐 (Pad)", this, "btn_pad", 88, 26);
    connect(pad, &QPushButton::clicked, this,
            [this] { run_handler("_open_pad_dialog", [this] { _open_pad_dialog(); }); });
    top->addWidget(pad);
    QPushButton* merge = button("拼接 (Merge)", this, "btn_merge", 100, 26);
    connect(merge, &QPushButton::clicked, this,
            [this] { run_handler("_open_merge_dialog", [this] { _open_merge_dialog(); }); });
    top->addWidget(merge);
    top->addStretch(1);

    QPushButton* about = button("关于", this, "btn_about", 48, 24);
    connect(about, &QPushButton::clicked, this,
            [this] { run_handler("_show_about", [this] { _show_about(); }); });
    top->addWidget(about);

    // The segmented appearance switch.
    auto* segments = new QHBoxLayout;
    segments->setSpacing(0);
    auto* group = new QButtonGroup(this);
    group->setExclusive(true);
    for (const char* mode : {"Dark", "Light", "System"}) {
        QPushButton* b = button(mode, this, "", 0, 26);
        b->setObjectName(QString("seg_%1").arg(mode));
        b->setProperty("segment", true);
        b->setCheckable(true);
        b->setChecked(theme::appearance_mode() == mode);
        group->addButton(b);
        segments->addWidget(b);
        connect(b, &QPushButton::clicked, this, [this, m = QString(mode)] {
            run_handler("_set_appearance", [this, &m] { _set_appearance(m); });
        });
    }
    top->addLayout(segments);
    return top;
}

void App::build_widgets() {
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    root->addLayout(build_top_bar());

    auto* body = new QVBoxLayout;
    body->setContentsMargins(12, 12, 12, 12);
    body->setSpacing(10);
    root->addLayout(body, 1);

    // Probe and toolchain.
    {
        auto [card, c] = _card(this, "探针与工具链", "自动定位", &App::_relocate_toolchain,
                               "btn_relocate", v_toolchain);
        _field(c, "OpenOCD 路径", "openocd", &App::_browse_openocd, "browse_openocd");
        _field(c, "脚本目录", "scripts", &App::_browse_scripts, "browse_scripts");
        const auto probes = WidgetKind::combo(WidgetKind::Type::ReadOnlyCombo, probe_names(),
                                              [this] { _on_probe_change(); });
        const auto interfaces =
            WidgetKind::combo(WidgetKind::Type::EditableCombo, interface_files());
        _field_pair(c, "烧录器", "probe", "Interface", "interface", probes, interfaces);
        _field_pair(c, "速度 (kHz)", "speed", "探针序列号", "serial", {}, {}, 150);
        const auto targets =
            WidgetKind::combo(WidgetKind::Type::EditableCombo, {"target/gd32e23x.cfg"});
        _field_pair(c, "Target", "target", "额外命令", "extra", targets);
        body->addWidget(card);
    }

    // Chip and firmware.
    {
        auto [card, c] = _card(this, "芯片与固件");
        const auto chips = WidgetKind::combo(WidgetKind::Type::ReadOnlyCombo, chip_models(),
                                             [this] { _on_chip_change(); });
        _field_pair(c, "芯片型号", "chip", "Flash 大小", "flash_size", chips,
                    WidgetKind::shown_only(), 100);
        _field(c, "固件文件", "firmware", &App::_browse_firmware, "browse_firmware");
        _field(c, "基地址 (仅 BIN)", "base");
        QLabel* hint = label(
            "HEX/ELF 自动使用文件内地址; 完整镜像 0x08000000, 单独烧 APP 0x08002000", c, "hint");
        hint->setContentsMargins(0, 4, 0, 0);
        c->layout()->addWidget(hint);
        auto* checks = new QWidget(c);
        auto* h = new QHBoxLayout(checks);
        h->setContentsMargins(0, 6, 0, 0);
        h->setSpacing(14);
        for (const auto& [key, text] :
             {std::pair{"erase", "烧录前擦除"}, std::pair{"verify", "烧录后校验"},
              std::pair{"reset", "烧录后复位运行"}}) {
            auto* box = new QCheckBox(text, checks);
            box->setObjectName(key);
            bind(v(key), box);
            h->addWidget(box);
        }
        h->addStretch(1);
        c->layout()->addWidget(checks);
        body->addWidget(card);
    }

    // Run log.
    {
        auto [card, c] = _card(this, "运行日志 — OpenOCD 输出与固件工具结果", "清空",
                               &App::_clear_log, "btn_clear");
        txt_log = new RunLog(c);
        txt_log->setObjectName("txt_log");
        txt_log->setFont(MONO());
        c->layout()->setContentsMargins(12, 6, 12, 10);
        c->layout()->addWidget(txt_log);
        body->addWidget(card, 1);
    }

    // Operations.
    {
        auto [card, c] = _card(this, "操作");
        auto* grid_host = new QWidget(c);
        auto* grid = new QGridLayout(grid_host);
        grid->setContentsMargins(0, 6, 0, 0);
        grid->setSpacing(3);
        const struct {
            const char* caption;
            const char* name;
            Handler h;
        } ops[] = {{"检测设备", "btn_detect", &App::_on_detect},
                   {"烧录固件", "btn_flash", &App::_on_flash},
                   {"整片擦除", "btn_erase", &App::_on_erase},
                   {"读取 Flash", "btn_read", &App::_on_read},
                   {"复位芯片", "btn_reset", &App::_on_reset},
                   {"解除读保护", "btn_unlock", &App::_on_unlock},
                   {"设置读保护", "btn_lock", &App::_on_lock}};
        constexpr int columns = 4;
        int i = 0;
        for (const auto& op : ops) {
            QPushButton* b = button(op.caption, grid_host, op.name, 0, 34);
            connect(b, &QPushButton::clicked, this, handler(op.h, op.name));
            grid->addWidget(b, i / columns, i % columns);
            _op_buttons.push_back(b);
            ++i;
        }
        btn_stop = button("停止", grid_host, "btn_stop", 0, 34);
        btn_stop->setEnabled(false);
        connect(btn_stop, &QPushButton::clicked, this, handler(&App::_on_stop, "_on_stop"));
        grid->addWidget(btn_stop, i / columns, i % columns);
        for (int col = 0; col < columns; ++col)
            grid->setColumnStretch(col, 1);
        c->layout()->addWidget(grid_host);
        body->addWidget(card);
    }

    // Status bar.
    auto* status = new QHBoxLayout;
    status->setContentsMargins(14, 0, 14, 8);
    status->setSpacing(10);
    QLabel* status_text = label({}, this);
    status_text->setObjectName("lbl_status");
    bind(*v_status, status_text);
    status->addWidget(status_text);
    busy_bar = new QProgressBar(this);
    busy_bar->setObjectName("busy_bar");
    busy_bar->setRange(0, 0); // indeterminate: shows that something runs, not how far
    busy_bar->setTextVisible(false);
    busy_bar->setFixedWidth(140);
    busy_bar->setVisible(false);
    status->addWidget(busy_bar);
    status->addStretch(1);
    status->addWidget(label(QString("v%1").arg(APP_VERSION), this, "muted"));
    root->addLayout(status);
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
    v("openocd").set_text(q(loc.exe));
    v("scripts").set_text(q(loc.scripts));
    _toolchain_source = q(loc.source);
    v_toolchain->set_text("工具链: " + _toolchain_source);
    const auto ver = ocd::version(loc.exe);
    _log(QString("工具链定位: %1 (%2)%3")
             .arg(q(loc.exe), _toolchain_source, ver ? "  " + q(*ver) : QString()));
}

void App::_browse_openocd() {
    if (const auto path = host_->open_file(this, "选择 OpenOCD",
                                           {{"OpenOCD", "openocd.exe"}, {"所有文件", "*.*"}}))
        v("openocd").set_text(*path);
}

void App::_browse_scripts() {
    if (const auto path = host_->choose_folder(this, "选择 OpenOCD scripts 目录"))
        v("scripts").set_text(*path);
}

void App::_browse_firmware() {
    if (const auto path = host_->open_file(
            this, "选择固件", {{"固件文件", "*.bin *.hex *.elf"}, {"所有文件", "*.*"}}))
        v("firmware").set_text(*path);
}

void App::_on_chip_change() {
    const std::string chip = v("chip").utf8();
    v("flash_size").set_text(q(ocd::chip_flash_size(chip)));
    v("target").set_text(q(ocd::chip_target(chip)));
}

void App::_on_probe_change() {
    const std::string probe = v("probe").utf8();
    for (const auto& p : ocd::PROBE_PROFILES)
        if (p.name == probe && !p.interface.empty())
            v("interface").set_text(q(p.interface));
    // A probe on the network needs its address, and OpenOCD has no field for it but a command.
    const bool tcp = probe == ocd::CMSIS_DAP_TCP_PROBE;
    if (auto* extra = findChild<QLineEdit*>("extra"))
        extra->setPlaceholderText(tcp ? q(ocd::CMSIS_DAP_TCP_EXTRA) : QString());
    if (tcp && v("extra").utf8().find("cmsis-dap tcp host") == std::string::npos)
        _log(QString("CMSIS-DAP (TCP): 在 \"额外命令\" 中填写探针的地址和端口: %1")
                 .arg(q(ocd::CMSIS_DAP_TCP_EXTRA)));
}

void App::_set_appearance(const QString& mode) {
    theme::set_appearance_mode(mode);
}

} // namespace corvane::app_gui
