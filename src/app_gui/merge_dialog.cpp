#include "app_gui/merge_dialog.hpp"

#include "app_gui/flash_map.hpp"
#include "app_gui/widget_helpers.hpp"
#include "common/file_io.hpp"
#include "common/text.hpp"
#include "fw_image/fw_image.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <fmt/format.h>

#include <exception>

namespace corvane::app_gui {

using key = config::key;
using fw_image::parse_int;

namespace {

// The merge reads each part as BIN, Intel HEX or ELF.
QList<FileFilter> firmware_filters() {
    return {{"固件文件", "*.bin *.hex *.elf"}, {"所有文件", "*.*"}};
}

QString merged_name(const QString& app_path) {
    const std::string app = trim(app_path.toStdString());
    if (app.empty())
        return {};
    const SplitExt parts = split_ext(app);
    // The merged image is a BIN or a HEX, never an ELF.
    const std::string ext = ascii_lower(parts.ext);
    const bool elf = ext == ".elf" || ext == ".axf";
    return q(parts.root + "_BL" + (elf ? ".bin" : parts.ext));
}

} // namespace

MergeDialog::MergeDialog(QWidget* owner, const Fields& fields, Field& result, Host& host)
    : ToolDialog(owner, fields, host, "merge_dialog", "固件工具 — 拼接 (Merge)", "拼接 (Merge)",
                 "Bootloader + APP + 有效标志 → 整片 Flash 镜像"),
      result_(result), suggested_(merged_name(v(key::app).text())) {
    form_._field(this, "Bootloader", key::bootloader, "browse_bl", [this] { _browse_bl(); });
    // A typed or dropped application gets its output name as a chosen one does.
    connect(&v(key::app), &Field::written, this, guarded("follow_app", [this] { follow_app(); }));
    form_._field(this, "Application", key::app, "browse_app", [this] { _browse_app(); });
    form_._field(this, "输出文件", key::merge_out, "browse_merge_out",
                 [this] { _browse_merge_out(); });
    build_layout_row();

    // Where everything would land, redrawn as the fields change.
    body()->addSpacing(10);
    auto* map = new FlashMapView(v(key::bootloader), v(key::app), v(key::app_addr),
                                 v(key::flag_addr), v(key::merge_flash), this);
    map->setObjectName("flash_map");
    body()->addWidget(map);

    body()->addSpacing(8);
    QPushButton* run = button("执行拼接", this, "btn_do_merge", 96);
    connect(run, &QPushButton::clicked, this, guarded("_on_merge", [this] { _on_merge(); }));
    body()->addWidget(run, 0, Qt::AlignLeft);
    body()->addSpacing(10);
    body()->addWidget(result_label("merge_result", result_));
    body()->addSpacing(6);
    body()->addWidget(
        label("典型布局: 0x08000000 Bootloader 8KB | 0x08002000 APP | 0x0800FFFC 有效标志 "
              "0xEEEEEEEE | Flash 64KB",
              this, "hint"));
    body()->addStretch(1);
    _center_dialog(owner, this, 720, 420);
}

void MergeDialog::build_layout_row() {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 10, 0, 0);
    row->setSpacing(6);
    const struct {
        const char* text;
        config::Key key;
        int width;
    } entries[] = {{"APP 地址", key::app_addr, 104},
                   {"标志地址", key::flag_addr, 104},
                   {"Flash", key::merge_flash, 84},
                   {"标志值", key::flag_value, 104}};
    for (const auto& e : entries) {
        row->addWidget(label(QString("%1:").arg(e.text), this));
        auto* edit = new QLineEdit(this);
        edit->setObjectName(q(e.key.name()));
        edit->setFixedWidth(e.width);
        bind(v(e.key), edit);
        row->addWidget(edit);
        row->addSpacing(6);
    }
    row->addStretch(1);
    body()->addLayout(row);
}

void MergeDialog::_suggest_merge_output() {
    suggested_ = merged_name(v(key::app).text());
    if (!suggested_.isEmpty())
        v(key::merge_out).set_text(suggested_);
}

void MergeDialog::follow_app() {
    const QString out = v(key::merge_out).text().trimmed();
    if (!out.isEmpty() && out != suggested_)
        return; // the user's own choice
    suggested_ = merged_name(v(key::app).text());
    if (out != suggested_)
        v(key::merge_out).set_text(suggested_);
}

void MergeDialog::_browse_bl() {
    const auto path = host_.open_file(this, "选择 Bootloader BIN", firmware_filters(),
                                      host_.start_dir_for(v(key::bootloader).text()));
    if (!path)
        return;
    host_.remember_choice(*path);
    v(key::bootloader).set_text(*path);
    _suggest_merge_output();
}

void MergeDialog::_browse_app() {
    const auto path = host_.open_file(this, "选择 APP BIN", firmware_filters(),
                                      host_.start_dir_for(v(key::app).text()));
    if (!path)
        return;
    host_.remember_choice(*path);
    v(key::app).set_text(*path);
    _suggest_merge_output();
}

void MergeDialog::_browse_merge_out() {
    if (const auto path =
            host_.save_file(this, "保存拼接后的镜像", ".bin", v(key::merge_out).text(),
                            {{"BIN 文件", "*.bin"}, {"Intel HEX", "*.hex"}})) {
        host_.remember_choice(*path);
        v(key::merge_out).set_text(*path);
    }
}

void MergeDialog::_on_merge() {
    const std::string bootloader = trim(v(key::bootloader).utf8());
    const std::string app = trim(v(key::app).utf8());
    const std::string out = trim(v(key::merge_out).utf8());
    const auto app_addr = parse_int(v(key::app_addr).utf8());
    const auto flag_addr = parse_int(v(key::flag_addr).utf8());
    const auto flash = parse_int(v(key::merge_flash).utf8());
    const auto flag_value = parse_int(v(key::flag_value).utf8());
    if (!is_file_utf8(bootloader))
        return refuse("缺少文件", "请选择 Bootloader BIN。");
    if (!is_file_utf8(app))
        return refuse("缺少文件", "请选择 APP BIN。");
    if (out.empty())
        return refuse("缺少文件", "请设置输出文件。");
    if (!app_addr || !flag_addr || !flash || *flash <= 0)
        return refuse("参数错误", "地址或 Flash 大小无效。");
    try {
        const fw_image::MergeResult r = fw_image::merge_firmware(
            u8path(bootloader), u8path(app), u8path(out), *app_addr, *flag_addr, *flash,
            flag_value.value_or(fw_image::FLAG_VALUE_DEFAULT));
        result_.set_text(
            q(fmt::format("BL {} B @0x{:08X} | APP {} B @0x{:08X} | 镜像 {} B | 标志 @0x{:08X}",
                          r.bootloader_size, fw_image::FLASH_BASE_DEFAULT, r.app_size, r.app_addr,
                          r.output_size, r.flag_addr)));
        Q_EMIT logged(q(fmt::format("拼接输出 CRC-32 0x{:08X}  {} B", r.crc32, r.output_size)));
        Q_EMIT logged(q(fmt::format("拼接完成: {}", out)));
        Q_EMIT succeeded("拼接完成");
    } catch (const std::exception& e) {
        report_failure("拼接失败", q(e.what()));
    }
}

} // namespace corvane::app_gui
