// The pad and merge tools and the about box. The tools edit the window's own fields, so what is
// typed in one dialog shows in every other and is saved with the settings.
#include "app_gui/app.hpp"
#include "app_gui/widget_helpers.hpp"

#include "app_gui/flash_map.hpp"
#include "app_gui/theme.hpp"
#include "common/file_io.hpp"
#include "common/text.hpp"
#include "fw_image/fw_image.hpp"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <tuple>

#ifndef CORVANE_REPOSITORY_URL
#define CORVANE_REPOSITORY_URL ""
#endif

namespace corvane::app_gui {

namespace fs = std::filesystem;
using fw_image::parse_int;

namespace {

QDialog* tool_window(QWidget* owner, const char* name, const QString& title) {
    auto* d = new QDialog(owner); // a transient of the main window: it stays above it
    d->setObjectName(name);
    d->setAttribute(Qt::WA_DeleteOnClose);
    d->setWindowTitle(title);
    return d;
}

// While the about box holds the grab, input meant for any other window of ours is dropped.
class InputGrab : public QObject {
public:
    explicit InputGrab(QWidget* owner) : QObject(owner), owner_(owner) {
        setObjectName("input_grab");
        qApp->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* target, QEvent* event) override {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::Wheel:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::Shortcut:
        case QEvent::ContextMenu:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd: {
            const auto* w = qobject_cast<QWidget*>(target);
            return w && w->window() != owner_;
        }
        default:
            return false;
        }
    }

private:
    QWidget* owner_;
};

// The merge reads each part as BIN, Intel HEX or ELF.
QList<FileFilter> firmware_filters() {
    return {{"固件文件", "*.bin *.hex *.elf"}, {"所有文件", "*.*"}};
}

} // namespace

void App::_center_dialog(QWidget* dialog, int w, int h) {
    // Our own geometry must be settled before it is measured.
    QCoreApplication::sendPostedEvents(this, QEvent::LayoutRequest);
    const QPoint origin = mapToGlobal(QPoint(0, 0));
    const int x = origin.x() + std::max(0, (width() - w) / 2);
    const int y = origin.y() + std::max(0, (height() - h) / 4);
    dialog->setFixedSize(w, h);
    dialog->move(x, y);
}

// ---------------------------------------------------------------------------------------------
// Pad

QDialog* App::_open_pad_dialog() {
    QDialog* d = tool_window(this, "pad_dialog", "固件工具 — 补齐 (Pad)");
    auto* lay = new QVBoxLayout(d);
    lay->setContentsMargins(18, 14, 18, 12);
    lay->setSpacing(0);
    QLabel* title = label("补齐 (Pad)", d);
    title->setFont(BOLD());
    lay->addWidget(title);
    lay->addWidget(label("尾部补 0xFF 到页边界, 适配 Bootloader Y-Modem 整包接收", d, "muted"));
    lay->addSpacing(6);
    _field(d, "输入 BIN", "pad_in", &App::_browse_pad_in, "browse_pad_in");
    _field(d, "输出 BIN", "pad_out", &App::_browse_pad_out, "browse_pad_out");

    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 10, 0, 0);
    row->setSpacing(6);
    QLabel* align_label = label("对齐:", d);
    align_label->setFixedWidth(40);
    align_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(align_label);
    auto* align = new QComboBox(d);
    align->setObjectName("pad_align");
    align->setItemDelegate(new QStyledItemDelegate(align));
    align->addItems({"1024", "2048", "4096"});
    align->setFixedWidth(86);
    bind(v("pad_align"), align);
    row->addWidget(align);
    QLabel* byte_label = label("填充字节:", d);
    byte_label->setFixedWidth(64);
    byte_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(byte_label);
    auto* fill = new QLineEdit(d);
    fill->setObjectName("pad_byte");
    fill->setFixedWidth(76);
    bind(v("pad_byte"), fill);
    row->addWidget(fill);
    auto* run = new QPushButton("执行补齐", d);
    run->setObjectName("btn_do_pad");
    run->setAutoDefault(false);
    run->setFixedWidth(96);
    connect(run, &QPushButton::clicked, this, handler(&App::_on_pad, "_on_pad"));
    row->addWidget(run);
    row->addStretch(1);
    lay->addLayout(row);

    lay->addSpacing(10);
    QLabel* result = label({}, d, "result");
    result->setObjectName("pad_result");
    bind(*v_pad_result, result);
    lay->addWidget(result);
    lay->addSpacing(6);
    lay->addWidget(
        label("Bootloader 的 Y-Modem 按 1K 整包接收, OTA 升级包发送前先补齐", d, "hint"));
    lay->addStretch(1);

    _center_dialog(d, 680, 300);
    d->show();
    return d;
}

void App::_browse_pad_in() {
    const auto path = host_->open_file(active_window(), "选择需要补齐的 BIN",
                                       {{"BIN 文件", "*.bin"}, {"所有文件", "*.*"}});
    if (!path)
        return;
    v("pad_in").set_text(*path);
    const SplitExt parts = split_ext(path->toStdString());
    v("pad_out").set_text(q(parts.root + "_pad" + parts.ext));
}

void App::_browse_pad_out() {
    if (const auto path = host_->save_file(active_window(), "保存补齐后的 BIN", ".bin", {},
                                           {{"BIN 文件", "*.bin"}}))
        v("pad_out").set_text(*path);
}

void App::_on_pad() {
    const std::string in = trim(v("pad_in").utf8());
    const std::string out = trim(v("pad_out").utf8());
    const auto align = parse_int(v("pad_align").utf8());
    const auto fill = parse_int(v("pad_byte").utf8());
    QWidget* parent = active_window();
    if (!is_file_utf8(in)) {
        host_->show_error(parent, "缺少文件", "请选择需要补齐的 BIN。");
        return;
    }
    if (out.empty()) {
        host_->show_error(parent, "缺少文件", "请设置输出文件。");
        return;
    }
    if (!align || *align <= 0) {
        host_->show_error(parent, "参数错误", "对齐字节无效。");
        return;
    }
    try {
        const fw_image::PadResult r =
            fw_image::pad_bin(u8path(in), u8path(out), *align, fill.value_or(255));
        v_pad_result->set_text(
            q(fmt::format("原始 {} B → 补齐后 {} B (+{}), 对齐 {} B", r.original_size,
                          r.padded_size, r.padded_size - r.original_size, *align)));
        _log(q(fmt::format("补齐输出 CRC-32 0x{:08X}  {} B", r.crc32, r.padded_size)));
        _log(q(fmt::format("补齐完成: {} → {}", in, out)));
        _set_status("补齐完成");
        _save();
    } catch (const std::exception& e) {
        host_->show_error(parent, "补齐失败", q(e.what()));
        _log(q(fmt::format("补齐失败: {}", e.what())));
    }
}

// ---------------------------------------------------------------------------------------------
// Merge

QDialog* App::_open_merge_dialog() {
    QDialog* d = tool_window(this, "merge_dialog", "固件工具 — 拼接 (Merge)");
    auto* lay = new QVBoxLayout(d);
    lay->setContentsMargins(18, 14, 18, 12);
    lay->setSpacing(0);
    QLabel* title = label("拼接 (Merge)", d);
    title->setFont(BOLD());
    lay->addWidget(title);
    lay->addWidget(label("Bootloader + APP + 有效标志 → 整片 Flash 镜像", d, "muted"));
    lay->addSpacing(6);
    _field(d, "Bootloader", "bootloader", &App::_browse_bl, "browse_bl");
    _field(d, "Application", "app", &App::_browse_app, "browse_app");
    _field(d, "输出文件", "merge_out", &App::_browse_merge_out, "browse_merge_out");

    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 10, 0, 0);
    row->setSpacing(6);
    for (const auto& [text, key, width] :
         {std::tuple{"APP 地址", "app_addr", 104}, std::tuple{"标志地址", "flag_addr", 104},
          std::tuple{"Flash", "merge_flash", 84}, std::tuple{"标志值", "flag_value", 104}}) {
        row->addWidget(label(QString("%1:").arg(text), d));
        auto* edit = new QLineEdit(d);
        edit->setObjectName(key);
        edit->setFixedWidth(width);
        bind(v(key), edit);
        row->addWidget(edit);
        row->addSpacing(6);
    }
    row->addStretch(1);
    lay->addLayout(row);

    // Where everything would land, redrawn as the fields change.
    lay->addSpacing(10);
    auto* map = new FlashMapView(v("bootloader"), v("app"), v("app_addr"), v("flag_addr"),
                                 v("merge_flash"), d);
    map->setObjectName("flash_map");
    lay->addWidget(map);

    lay->addSpacing(8);
    auto* run = new QPushButton("执行拼接", d);
    run->setObjectName("btn_do_merge");
    run->setAutoDefault(false);
    run->setFixedWidth(96);
    connect(run, &QPushButton::clicked, this, handler(&App::_on_merge, "_on_merge"));
    lay->addWidget(run, 0, Qt::AlignLeft);
    lay->addSpacing(10);
    QLabel* result = label({}, d, "result");
    result->setObjectName("merge_result");
    bind(*v_merge_result, result);
    lay->addWidget(result);
    lay->addSpacing(6);
    lay->addWidget(
        label("典型布局: 0x08000000 Bootloader 8KB | 0x08002000 APP | 0x0800FFFC 有效标志 "
              "0xEEEEEEEE | Flash 64KB",
              d, "hint"));
    lay->addStretch(1);

    _center_dialog(d, 720, 420);
    d->show();
    return d;
}

void App::_suggest_merge_output() {
    const std::string app = v("app").utf8();
    if (app.empty())
        return;
    const SplitExt parts = split_ext(app);
    // The merged image is a BIN or a HEX, never an ELF.
    const std::string ext = ascii_lower(parts.ext);
    const bool elf = ext == ".elf" || ext == ".axf";
    v("merge_out").set_text(q(parts.root + "_BL" + (elf ? ".bin" : parts.ext)));
}

void App::_browse_bl() {
    const auto path = host_->open_file(active_window(), "选择 Bootloader BIN", firmware_filters());
    if (!path)
        return;
    v("bootloader").set_text(*path);
    _suggest_merge_output();
}

void App::_browse_app() {
    const auto path = host_->open_file(active_window(), "选择 APP BIN", firmware_filters());
    if (!path)
        return;
    v("app").set_text(*path);
    _suggest_merge_output();
}

void App::_browse_merge_out() {
    if (const auto path = host_->save_file(active_window(), "保存拼接后的镜像", ".bin", {},
                                           {{"BIN 文件", "*.bin"}, {"Intel HEX", "*.hex"}}))
        v("merge_out").set_text(*path);
}

void App::_on_merge() {
    const std::string bootloader = trim(v("bootloader").utf8());
    const std::string app = trim(v("app").utf8());
    const std::string out = trim(v("merge_out").utf8());
    const auto app_addr = parse_int(v("app_addr").utf8());
    const auto flag_addr = parse_int(v("flag_addr").utf8());
    const auto flash = parse_int(v("merge_flash").utf8());
    const auto flag_value = parse_int(v("flag_value").utf8());
    QWidget* parent = active_window();
    if (!is_file_utf8(bootloader)) {
        host_->show_error(parent, "缺少文件", "请选择 Bootloader BIN。");
        return;
    }
    if (!is_file_utf8(app)) {
        host_->show_error(parent, "缺少文件", "请选择 APP BIN。");
        return;
    }
    if (out.empty()) {
        host_->show_error(parent, "缺少文件", "请设置输出文件。");
        return;
    }
    if (!app_addr || !flag_addr || !flash) {
        host_->show_error(parent, "参数错误", "地址或 Flash 大小无效。");
        return;
    }
    try {
        const fw_image::MergeResult r = fw_image::merge_firmware(
            u8path(bootloader), u8path(app), u8path(out), *app_addr, *flag_addr, *flash,
            flag_value.value_or(fw_image::FLAG_VALUE_DEFAULT));
        v_merge_result->set_text(
            q(fmt::format("BL {} B @0x{:08X} | APP {} B @0x{:08X} | 镜像 {} B | 标志 @0x{:08X}",
                          r.bootloader_size, fw_image::FLASH_BASE_DEFAULT, r.app_size, r.app_addr,
                          r.output_size, r.flag_addr)));
        _log(q(fmt::format("拼接输出 CRC-32 0x{:08X}  {} B", r.crc32, r.output_size)));
        _log(q(fmt::format("拼接完成: {}", out)));
        _set_status("拼接完成");
        _save();
    } catch (const std::exception& e) {
        host_->show_error(parent, "拼接失败", q(e.what()));
        _log(q(fmt::format("拼接失败: {}", e.what())));
    }
}

// ---------------------------------------------------------------------------------------------
// About

QDialog* App::_show_about() {
    // Two boxes would each hold the input the other needs; a second request brings the first
    // one forward.
    if (about_) {
        about_->raise();
        about_->activateWindow();
        return about_;
    }
    QDialog* d = tool_window(this, "about_dialog", QString("关于 %1").arg(APP_NAME));
    auto* lay = new QVBoxLayout(d);
    lay->setContentsMargins(26, 20, 26, 20);
    lay->setSpacing(4);
    lay->setSizeConstraint(QLayout::SetFixedSize); // not resizable
    QLabel* name = label(APP_NAME, d);
    name->setFont(TITLE_FONT());
    lay->addWidget(name);
    lay->addWidget(
        label(QString("v%1 — GD32E230 固件烧录与打包工具").arg(APP_VERSION), d, "muted"));
    lay->addSpacing(10);
    for (const char* line :
         {"OpenOCD 烧录: 检测 / 烧录 / 擦除 / 读取 / 复位 (DAPLink·GD-Link·ST-Link·J-Link)",
          "补齐 Pad: BIN 尾部补 0xFF 对齐页边界, 适配 Bootloader Y-Modem",
          "拼接 Merge: Bootloader + APP + 有效标志 → 整片 Flash 镜像",
          "发布包内置 OpenOCD 工具链, 免安装解压即用", "作者: Corvane 项目开发者"})
        lay->addWidget(label(QString("·  %1").arg(line), d));
    const QString repository = CORVANE_REPOSITORY_URL;
    if (!repository.isEmpty()) {
        lay->addSpacing(8);
        QLabel* repo = label("仓库:  " + repository, d, "result");
        repo->setObjectName("about_repository");
        repo->setTextInteractionFlags(Qt::TextSelectableByMouse);
        lay->addWidget(repo);
    }
    lay->addSpacing(12);
    auto* close = new QPushButton("关闭", d);
    close->setObjectName("btn_about_close");
    close->setFixedWidth(84);
    close->setDefault(true);
    connect(close, &QPushButton::clicked, d, &QDialog::close);
    lay->addWidget(close, 0, Qt::AlignRight);
    about_ = d;
    d->show();
    // The window system must have mapped the box before it can take the grab.
    QTimer::singleShot(150, d, [d] { new InputGrab(d); });
    return d;
}

} // namespace corvane::app_gui
