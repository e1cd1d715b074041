#include "app_gui/pad_dialog.hpp"

#include "app_gui/widget_helpers.hpp"
#include "common/file_io.hpp"
#include "common/text.hpp"
#include "fw_image/fw_image.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include <fmt/format.h>

#include <exception>

namespace corvane::app_gui {

using key = config::key;
using fw_image::parse_int;

namespace {

QString padded_name(const QString& input) {
    const std::string in = trim(input.toStdString());
    if (in.empty())
        return {};
    const SplitExt parts = split_ext(in);
    return q(parts.root + "_pad" + parts.ext);
}

QLabel* option_label(const QString& text, int width, QWidget* parent) {
    QLabel* l = label(text, parent);
    l->setFixedWidth(width);
    l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return l;
}

} // namespace

PadDialog::PadDialog(QWidget* owner, const Fields& fields, Field& result, Host& host)
    : ToolDialog(owner, fields, host, "pad_dialog", "固件工具 — 补齐 (Pad)", "补齐 (Pad)",
                 "尾部补 0xFF 到页边界, 适配 Bootloader Y-Modem 整包接收"),
      result_(result), suggested_(padded_name(v(key::pad_in).text())) {
    form_._field(this, "输入 BIN", key::pad_in, "browse_pad_in", [this] { _browse_pad_in(); });
    // A typed or dropped input gets its output name as a chosen one does.
    connect(&v(key::pad_in), &Field::written, this,
            guarded("follow_input", [this] { follow_input(); }));
    form_._field(this, "输出 BIN", key::pad_out, "browse_pad_out", [this] { _browse_pad_out(); });
    build_options_row();
    body()->addSpacing(10);
    body()->addWidget(result_label("pad_result", result_));
    body()->addSpacing(6);
    body()->addWidget(
        label("Bootloader 的 Y-Modem 按 1K 整包接收, OTA 升级包发送前先补齐", this, "hint"));
    body()->addStretch(1);
    _center_dialog(owner, this, 680, 300);
}

void PadDialog::build_options_row() {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 10, 0, 0);
    row->setSpacing(6);
    row->addWidget(option_label("对齐:", 40, this));
    auto* align = new ArrowCombo(this);
    align->setObjectName("pad_align");
    align->setItemDelegate(new QStyledItemDelegate(align));
    align->addItems({"1024", "2048", "4096"});
    align->setFixedWidth(86);
    bind(v(key::pad_align), align);
    row->addWidget(align);
    row->addWidget(option_label("填充字节:", 64, this));
    auto* fill = new QLineEdit(this);
    fill->setObjectName("pad_byte");
    fill->setFixedWidth(76);
    bind(v(key::pad_byte), fill);
    row->addWidget(fill);
    QPushButton* run = button("执行补齐", this, "btn_do_pad", 96);
    connect(run, &QPushButton::clicked, this, guarded("_on_pad", [this] { _on_pad(); }));
    row->addWidget(run);
    row->addStretch(1);
    body()->addLayout(row);
}

void PadDialog::_browse_pad_in() {
    const auto path =
        host_.open_file(this, "选择需要补齐的 BIN", {{"BIN 文件", "*.bin"}, {"所有文件", "*.*"}},
                        host_.start_dir_for(v(key::pad_in).text()));
    if (!path)
        return;
    host_.remember_choice(*path);
    v(key::pad_in).set_text(*path);
    suggested_ = padded_name(*path);
    v(key::pad_out).set_text(suggested_);
}

void PadDialog::follow_input() {
    const QString out = v(key::pad_out).text().trimmed();
    if (!out.isEmpty() && out != suggested_)
        return; // the user's own choice
    suggested_ = padded_name(v(key::pad_in).text());
    if (out != suggested_)
        v(key::pad_out).set_text(suggested_);
}

void PadDialog::_browse_pad_out() {
    if (const auto path = host_.save_file(this, "保存补齐后的 BIN", ".bin", v(key::pad_out).text(),
                                          {{"BIN 文件", "*.bin"}})) {
        host_.remember_choice(*path);
        v(key::pad_out).set_text(*path);
    }
}

void PadDialog::_on_pad() {
    const std::string in = trim(v(key::pad_in).utf8());
    const std::string out = trim(v(key::pad_out).utf8());
    const auto align = parse_int(v(key::pad_align).utf8());
    const auto fill = parse_int(v(key::pad_byte).utf8());
    if (!is_file_utf8(in))
        return refuse("缺少文件", "请选择需要补齐的 BIN。");
    if (out.empty())
        return refuse("缺少文件", "请设置输出文件。");
    if (!align || *align <= 0)
        return refuse("参数错误", "对齐字节无效。");
    try {
        const fw_image::PadResult r =
            fw_image::pad_bin(u8path(in), u8path(out), *align, fill.value_or(255));
        result_.set_text(q(fmt::format("原始 {} B → 补齐后 {} B (+{}), 对齐 {} B", r.original_size,
                                       r.padded_size, r.padded_size - r.original_size, *align)));
        Q_EMIT logged(q(fmt::format("补齐输出 CRC-32 0x{:08X}  {} B", r.crc32, r.padded_size)));
        Q_EMIT logged(q(fmt::format("补齐完成: {} → {}", in, out)));
        Q_EMIT succeeded("补齐完成");
    } catch (const std::exception& e) {
        report_failure("补齐失败", q(e.what()));
    }
}

} // namespace corvane::app_gui
