// The main window's widgets, top to bottom: top bar, probe and toolchain, chip and firmware (or
// the production panel), run log, operations, status bar.
#include "app_gui/app.hpp"

#include "app_gui/chip_card.hpp"
#include "app_gui/probe_watcher.hpp"
#include "app_gui/production_controller.hpp"
#include "app_gui/run_log.hpp"
#include "app_gui/theme.hpp"
#include "app_gui/widget_helpers.hpp"
#include "engine/operations.hpp"
#include "fw_image/fw_image.hpp"
#include "openocd_runner/commands.hpp"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QSplitter>
#include <QStyle>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>
#include <set>
#include <string_view>

namespace corvane::app_gui {

using key = config::key;
namespace ocd = openocd_runner;

namespace {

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

// Asks for the settings' whole height and never more (the room beyond is the log's); gives
// way down to a few rows when the screen is short.
class SettingsScroll : public QScrollArea {
public:
    explicit SettingsScroll(QWidget* parent) : QScrollArea(parent) {
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    }
    QSize sizeHint() const override {
        return widget() ? widget()->sizeHint() : QScrollArea::sizeHint();
    }
    QSize minimumSizeHint() const override {
        const QSize whole = sizeHint();
        return {QScrollArea::minimumSizeHint().width(), std::min(whole.height(), 72)};
    }
};

// A splitter that tells when its height changed, after it has shared it out itself.
class FittingSplitter : public QSplitter {
public:
    FittingSplitter(Qt::Orientation orientation, QWidget* parent)
        : QSplitter(orientation, parent) {}
    std::function<void()> on_resize;

protected:
    void resizeEvent(QResizeEvent* event) override {
        QSplitter::resizeEvent(event);
        if (on_resize)
            on_resize();
    }
};

// A label shown whole or not at all: on a narrow window it gives its room to the buttons
// beside it rather than squeezing them.
class WholeOrNothingLabel : public QLabel {
public:
    using QLabel::QLabel;
    QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

protected:
    void paintEvent(QPaintEvent* event) override {
        if (width() >= sizeHint().width())
            QLabel::paintEvent(event);
    }
};

} // namespace

QBoxLayout* App::build_top_bar() {
    auto* top = new QHBoxLayout;
    top->setContentsMargins(12, 8, 12, 0);
    top->setSpacing(10);
    QLabel* heading = label(APP_NAME, this);
    heading->setFont(TITLE_FONT());
    top->addWidget(heading);
    auto* subtitle = new WholeOrNothingLabel("GD32 固件烧录", this);
    subtitle->setTextFormat(Qt::PlainText);
    subtitle->setProperty("muted", true);
    top->addWidget(subtitle);
    top->addWidget(build_mode_switch());
    const struct {
        const char* caption;
        const char* name;
        int width, height;
        void (App::*open)();
        const char* handler_name;
        bool at_the_right; // after the stretch, beside the appearance switch
    } tools[] = {
        {"补齐 (Pad)", "btn_pad", 88, 26, &App::_open_pad_dialog, "_open_pad_dialog", false},
        {"拼接 (Merge)", "btn_merge", 100, 26, &App::_open_merge_dialog, "_open_merge_dialog",
         false},
        {"关于", "btn_about", 48, 24, &App::_show_about, "_show_about", true},
    };
    bool stretched = false;
    for (const auto& t : tools) {
        if (t.at_the_right && !stretched) {
            top->addStretch(1);
            stretched = true;
        }
        QPushButton* b = button(t.caption, this, t.name, t.width, t.height);
        connect(b, &QPushButton::clicked, this, handler(t.open, t.handler_name));
        top->addWidget(b);
    }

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

    // The settings above the splitter, the run log below it; the settings scroll when the room
    // the splitter gives them is too small (a laptop at 150 % has 720 pixels of height). The
    // operations and the status bar always stay in view.
    auto* scroll = new SettingsScroll(this);
    body_scroll_ = scroll;
    scroll->setObjectName("body_scroll");
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget(scroll);
    content->setObjectName("body");
    body_ = new QVBoxLayout(content);
    body_->setContentsMargins(0, 10, 0, 0);
    body_->setSpacing(10);
    settings_row_ = new QBoxLayout(QBoxLayout::TopToBottom);
    settings_row_->setSpacing(10);
    body_->addLayout(settings_row_);
    build_probe_card(settings_row_);
    build_chip_card(settings_row_);
    build_production_panel(body_);
    scroll->setWidget(content);

    auto* splitter = new FittingSplitter(Qt::Vertical, this);
    splitter_ = splitter;
    splitter->setObjectName("log_splitter");
    splitter->setChildrenCollapsible(false);
    splitter->setContentsMargins(12, 0, 12, 0); // the cards' margin from the window's edges
    splitter->addWidget(scroll);
    splitter->addWidget(build_log_card());
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    splitter->on_resize = [this] { run_handler("fit_splitter", [this] { fit_splitter(); }); };
    // Only a drag by the user comes here: the log's height is kept from then on.
    connect(splitter, &QSplitter::splitterMoved, this,
            [this] { v(key::log_height).set_text(QString::number(splitter_->sizes().value(1))); });
    root->addWidget(splitter, 1);

    bottom_row_ = new QBoxLayout(QBoxLayout::TopToBottom);
    bottom_row_->setContentsMargins(12, 8, 12, 8);
    bottom_row_->setSpacing(10);
    build_operations_card(bottom_row_);
    chip_ = new ChipCard(this);
    chip_->setObjectName("chip_card");
    body_->insertWidget(1, chip_);
    root->addLayout(bottom_row_);
    root->addLayout(build_status_bar());
}

// Beside the speed: the other thing to try when the chip does not answer.
void App::add_connect_under_reset(QWidget* speed) {
    auto* box = new QCheckBox("复位状态下连接", speed->parentWidget());
    box->setObjectName(q(key::connect_under_reset.name()));
    box->setToolTip("连接时按住烧录器的复位线 (NRST), 用于固件占用了 SWD 引脚的芯片。"
                    "不勾选时, 芯片无应答也会自动在复位状态下再试一次。");
    bind(v(key::connect_under_reset), box);
    auto* row = static_cast<QBoxLayout*>(speed->parentWidget()->layout());
    row->insertWidget(row->indexOf(speed) + 1, box);
}

void App::add_probe_choice(QWidget* serial) {
    // An operation holds its probe: the listing waits until it is done.
    probe_watcher_ = new ProbeWatcher(
        [host = host_] { return host->list_probes(); },
        [this] { return !(job_ && job_->busy()) && !(station_ && station_->running()); }, this);
    auto* choose = new ChevronButton(serial->parentWidget());
    choose->setObjectName("btn_probe_list");
    choose->setToolTip("接上的烧录器: 选中即填入烧录器类型、Interface 与序列号");
    auto* menu = new QMenu(choose);
    menu->setObjectName("menu_probes");
    menu->setToolTipsVisible(true);
    choose->setMenu(menu);
    connect(menu, &QMenu::aboutToShow, this, [this, menu] {
        run_handler("_fill_probe_menu", [this, menu] { _fill_probe_menu(menu); });
    });
    // An icon: the row has no room left for a caption on the smallest window.
    auto* again = new QToolButton(serial->parentWidget());
    again->setObjectName("btn_probe_refresh");
    again->setIcon(style()->standardIcon(QStyle::SP_BrowserReload));
    again->setCursor(Qt::PointingHandCursor);
    again->setToolTip("刷新: 重新列出接上的烧录器");
    connect(again, &QToolButton::clicked, this,
            guarded("_refresh_probes", [this] { probe_watcher_->refresh(); }));
    auto* row = static_cast<QBoxLayout*>(serial->parentWidget()->layout());
    row->insertWidget(row->indexOf(serial) + 1, choose);
    row->insertWidget(row->indexOf(choose) + 1, again);
    probe_watcher_->refresh();
}

void App::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    run_handler("arrange", [this] { arrange(); });
}

void App::arrange() {
    const bool wide = width() >= WIDE_WIDTH;
    if (!chip_ || wide == wide_)
        return;
    wide_ = wide;
    settings_row_->setDirection(wide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    // Beside the operations there is room for the chip; on a narrow window it goes with the
    // settings, so the log keeps its lines.
    if (wide) {
        body_->removeWidget(chip_);
        bottom_row_->setDirection(QBoxLayout::LeftToRight);
        bottom_row_->addWidget(chip_, 2);
    } else {
        bottom_row_->removeWidget(chip_);
        bottom_row_->setDirection(QBoxLayout::TopToBottom);
        body_->insertWidget(1, chip_);
    }
    fit_splitter();
}

int App::log_height_for(int lines) const {
    // The card around the log, the log's frame and padding, the document's margins.
    const int card = log_card_->minimumSizeHint().height() - txt_log->minimumHeight();
    const int frame = txt_log->height() - txt_log->viewport()->height();
    return card + std::max(frame, 2 * txt_log->frameWidth() + 4) +
           2 * static_cast<int>(txt_log->document()->documentMargin()) +
           lines * txt_log->fontMetrics().lineSpacing();
}

void App::fit_splitter() {
    const int total = splitter_->height() - splitter_->handleWidth();
    if (total <= 0)
        return;
    const int top_min = body_scroll_->minimumSizeHint().height();
    const int log_min = std::min(log_card_->minimumSizeHint().height(), total - top_min);
    bool chosen = false;
    const int stored = v(key::log_height).text().trimmed().toInt(&chosen);
    const bool production = v(key::window_mode).text() == "production";
    const int least = log_height_for(production ? PRODUCTION_LOG_LINES : LOG_LINES);
    const int wanted =
        chosen && stored > 0 ? stored : std::max(least, total - body_scroll_->sizeHint().height());
    const int log = std::clamp(wanted, log_min, std::max(log_min, total - top_min));
    if (splitter_->sizes().value(1) != log)
        splitter_->setSizes({total - log, log});
}

void App::build_probe_card(QBoxLayout* body) {
    auto [card, c] = form_._card(
        this, "探针与工具链", Action{"自动定位", "btn_relocate", [this] { _relocate_toolchain(); }},
        v_toolchain);
    form_._field(c, "OpenOCD 路径", key::openocd, "browse_openocd", [this] { _browse_openocd(); });
    form_._field(c, "脚本目录", key::scripts, "browse_scripts", [this] { _browse_scripts(); });
    const auto probes = WidgetKind::combo(WidgetKind::Type::ReadOnlyCombo, probe_names(),
                                          [this] { _on_probe_change(); });
    const auto interfaces = WidgetKind::combo(WidgetKind::Type::EditableCombo, interface_files());
    form_._field_pair(c, "烧录器", key::probe, "Interface", key::interface_cfg, probes, interfaces);
    const auto [speed, serial] =
        form_._field_pair(c, "速度 (kHz)", key::speed, "探针序列号", key::serial, {}, {}, 150);
    add_connect_under_reset(speed);
    add_probe_choice(serial);
    const auto targets =
        WidgetKind::combo(WidgetKind::Type::EditableCombo, {"target/gd32e23x.cfg"});
    // The extra command can be long (a network probe's address): it gets most of the row.
    form_._field_pair(c, "Target", key::target, "额外命令", key::extra, targets, {}, -1);
    body->addWidget(card);
    probe_card_ = card;
}

void App::build_chip_card(QBoxLayout* body) {
    // The top bar has no room left on a small screen; the serial upgrade sends this card's
    // firmware by default, so it opens from here.
    auto [card, c] = form_._card(
        this, "芯片与固件", Action{"串口升级", "btn_serial", [this] { _open_serial_dialog(); }});
    const auto chips = WidgetKind::combo(WidgetKind::Type::ReadOnlyCombo, chip_models(),
                                         [this] { _on_chip_change(); });
    form_._field_pair(c, "芯片型号", key::chip, "Flash 大小", key::flash_size, chips,
                      WidgetKind::shown_only(), 100);
    QWidget* firmware_row = form_._field(c, "固件文件", key::firmware, "browse_firmware",
                                         [this] { _browse_firmware(); });
    auto* recent = new ChevronButton(firmware_row);
    recent->setObjectName("btn_recent_firmware");
    recent->setToolTip("最近使用的固件");
    recent->setMenu(new QMenu(recent));
    recent->menu()->setObjectName("menu_recent_firmware");
    connect(recent->menu(), &QMenu::aboutToShow, this,
            [this, recent] { _fill_recent_firmware(recent->menu()); });
    const auto enable_recent = [this, recent] {
        recent->setEnabled(!v(key::recent_firmware).list().isEmpty());
    };
    enable_recent();
    connect(&v(key::recent_firmware), &Field::written, recent, enable_recent);
    // Beside the entry, before the chooser.
    static_cast<QBoxLayout*>(firmware_row->layout())->insertWidget(2, recent);
    connect(&v(key::firmware), &Field::written, this,
            [this] { run_handler("_remember_firmware", [this] { _remember_firmware(); }); });
    // What the chosen file holds, under it: format, size and CRC-32.
    fw_info_ = label({}, c, "hint");
    fw_info_->setObjectName("lbl_fw_info");
    fw_info_->setIndent(152); // under the entry, past the labels' column
    c->layout()->addWidget(fw_info_);
    connect(&v(key::firmware), &Field::written, this,
            [this] { run_handler("_show_firmware_info", [this] { _show_firmware_info(); }); });
    _show_firmware_info();
    form_._field(c, "基地址 (仅 BIN)", key::base);
    QLabel* hint =
        label("HEX/ELF 自动使用文件内地址; 完整镜像 0x08000000, 单独烧 APP 0x08002000", c, "hint");
    hint->setContentsMargins(0, 4, 0, 0);
    hint->setWordWrap(true); // beside the probe card the firmware card is narrower
    c->layout()->addWidget(hint);
    auto* checks = new QWidget(c);
    auto* h = new QHBoxLayout(checks);
    h->setContentsMargins(0, 6, 0, 0);
    h->setSpacing(14);
    for (const auto& [k, text] :
         {std::pair{key::erase, "烧录前擦除"}, std::pair{key::verify, "烧录后校验"},
          std::pair{key::reset, "烧录后复位运行"},
          std::pair{key::only_changed, "只写入有变化的页"}}) {
        auto* box = new QCheckBox(text, checks);
        box->setObjectName(q(k.name()));
        bind(v(k), box);
        h->addWidget(box);
    }
    h->addStretch(1);
    c->layout()->addWidget(checks);
    body->addWidget(card);
    chip_card_ = card;
}

QWidget* App::build_log_card() {
    auto [card, c] = form_._card(this, "运行日志 — OpenOCD 输出与固件工具结果",
                                 Action{"清空", "btn_clear", [this] { _clear_log(); }});
    log_card_ = card;
    txt_log = new RunLog(c);
    txt_log->setObjectName("txt_log");
    txt_log->setFont(MONO());
    c->layout()->setContentsMargins(12, 4, 12, 8);
    c->layout()->addWidget(txt_log);
    txt_log->setMinimumHeight(60);
    connect(txt_log, &RunLog::clear_requested, this, handler(&App::_clear_log, "_clear_log"));
    connect(txt_log, &RunLog::save_requested, this, handler(&App::_save_log, "_save_log"));
    // Corvane's own lines alone: the verdicts, causes and hints without OpenOCD's output.
    auto* own_only = new QCheckBox("只看结果", card);
    own_only->setObjectName("log_own_only");
    own_only->setToolTip("只显示 Corvane 的结果、原因、提示和说明, 隐藏 OpenOCD 的输出和命令行");
    connect(own_only, &QCheckBox::toggled, txt_log, &RunLog::show_own_lines_only);
    FormBuilder::header_of(card)->insertWidget(1, own_only);
    return card;
}

void App::build_operations_card(QBoxLayout* body) {
    auto [card, c] = form_._card(this, "操作");
    auto* grid_host = new QWidget(c);
    auto* rows = new QVBoxLayout(grid_host);
    rows->setContentsMargins(0, 6, 0, 0);
    rows->setSpacing(3);
    // The first two rows are the familiar grid, stop in its corner; what came later goes in one
    // row below it (row 2, in the table's order), so nobody's hand has to learn the grid again
    // and a short window still has room for the log.
    auto* grid = new QGridLayout;
    grid->setSpacing(3);
    auto* later = new QHBoxLayout;
    later->setSpacing(3);
    rows->addLayout(grid);
    rows->addLayout(later);
    using ocd::Operation;
    const struct {
        Operation operation; // its title is the caption
        const char* name;
        void (App::*run)();
        int row, column;
        QKeySequence keys;
    } ops[] = {{Operation::detect, "btn_detect", &App::_on_detect, 0, 0, QKeySequence("Alt+D")},
               {Operation::flash, "btn_flash", &App::_on_flash, 0, 1, QKeySequence("Alt+F")},
               {Operation::erase, "btn_erase", &App::_on_erase, 0, 2, QKeySequence("Alt+E")},
               {Operation::read, "btn_read", &App::_on_read, 1, 0, QKeySequence("Alt+R")},
               {Operation::reset, "btn_reset", &App::_on_reset, 1, 1, QKeySequence("Alt+T")},
               {Operation::unlock, "btn_unlock", &App::_on_unlock, 2, 0, {}},
               {Operation::lock, "btn_lock", &App::_on_lock, 2, 1, {}},
               {Operation::compare, "btn_compare", &App::_on_compare, 2, 2, QKeySequence("Alt+C")},
               {Operation::blank_check, "btn_blank_check", &App::_on_blank_check, 2, 3,
                QKeySequence("Alt+B")},
               {Operation::option_bytes, "btn_option_bytes", &App::_open_option_bytes, 2, 4, {}}};
    constexpr int columns = 3;
    // A shortcut presses its button, so the focus and F5 follow it as they follow a click.
    const auto add_shortcut = [this](QPushButton* b, const QKeySequence& keys) {
        auto* shortcut = new QShortcut(keys, this);
        connect(shortcut, &QShortcut::activated, b, [b] {
            if (b->isEnabled()) {
                b->setFocus(Qt::ShortcutFocusReason);
                b->click();
            }
        });
        b->setToolTip(QString("%1 (%2)").arg(b->text(), keys.toString(QKeySequence::NativeText)));
    };
    for (const auto& op : ops) {
        QPushButton* b =
            button(q(engine::operation_row(op.operation).title), grid_host, op.name, 0, 34);
        connect(b, &QPushButton::clicked, this, [this, b] { last_op_ = b; });
        connect(b, &QPushButton::clicked, this, handler(op.run, op.name));
        if (op.row < 2)
            grid->addWidget(b, op.row, op.column);
        else
            later->addWidget(b);
        if (!op.keys.isEmpty())
            add_shortcut(b, op.keys);
        _op_buttons.push_back(b);
    }
    btn_stop = button("停止", grid_host, "btn_stop", 0, 34);
    btn_stop->setEnabled(false);
    connect(btn_stop, &QPushButton::clicked, this, handler(&App::_on_stop, "_on_stop"));
    grid->addWidget(btn_stop, 1, 2);
    add_shortcut(btn_stop, QKeySequence(Qt::Key_Escape));
    // F5 runs the last device operation again, as a reload does elsewhere.
    auto* again = new QShortcut(QKeySequence(Qt::Key_F5), this);
    connect(again, &QShortcut::activated, this, [this] {
        if (last_op_ && last_op_->isEnabled()) {
            last_op_->setFocus(Qt::ShortcutFocusReason);
            last_op_->click();
        }
    });
    for (int col = 0; col < columns; ++col)
        grid->setColumnStretch(col, 1);
    c->layout()->addWidget(grid_host);
    body->addWidget(card, 3);
    operations_card_ = card;
}

QBoxLayout* App::build_status_bar() {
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
    progress_text_ = label({}, this, "muted");
    progress_text_->setObjectName("lbl_progress");
    progress_text_->setVisible(false);
    status->addWidget(progress_text_);
    status->addStretch(1);
    status->addWidget(label(QString("v%1").arg(APP_VERSION), this, "muted"));
    return status;
}

} // namespace corvane::app_gui
