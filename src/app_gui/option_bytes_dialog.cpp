#include "app_gui/option_bytes_dialog.hpp"

#include "app_gui/tool_dialog.hpp"
#include "app_gui/widget_helpers.hpp"
#include "common/error.hpp"
#include "fw_image/parse_int.hpp"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <fmt/format.h>

namespace corvane::app_gui {

namespace {

QString hex(unsigned value, int digits) {
    return QString("0x%1").arg(value, digits, 16, QChar('0')).toUpper().replace("0X", "0x");
}

QLineEdit* hex_entry(const char* name, QWidget* parent) {
    auto* entry = new QLineEdit(parent);
    entry->setObjectName(name);
    entry->setFixedWidth(110);
    return entry;
}

// A field's number as the settings take it; the field's own name in the refusal.
unsigned entry_value(const QLineEdit* entry, const char* name, unsigned max) {
    const auto value = fw_image::parse_int(entry->text().toStdString());
    if (!value || *value < 0 || *value > max)
        throw ArgumentError(fmt::format("{} 的值无效: {} (应为 0 到 0x{:X})", name,
                                        entry->text().toStdString(), max));
    return static_cast<unsigned>(*value);
}

} // namespace

OptionBytesDialog::OptionBytesDialog(QWidget* owner, Host& host,
                                     std::function<void(std::vector<std::string>)> run)
    : QDialog(owner), host_(host), run_(std::move(run)) {
    setObjectName("dlg_option_bytes");
    setWindowTitle("选项字节");
    setAttribute(Qt::WA_DeleteOnClose);
    auto* body = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    spc_ = label("未读取", this);
    spc_->setObjectName("ob_spc");
    form->addRow(label("SPC (读保护)", this), spc_);
    for (const fw_image::UserBit& bit : fw_image::USER_BITS) {
        auto* box = new QCheckBox(QString("%1 (位 %2)").arg(q(bit.name)).arg(bit.bit), this);
        box->setObjectName(QString("ob_%1").arg(q(bit.name)));
        box->setToolTip(
            QString("勾选 (1): %1\n不勾选 (0): %2").arg(q(bit.when_set), q(bit.when_clear)));
        user_bits_.push_back(box);
        form->addRow(box);
    }
    data0_ = hex_entry("ob_data0", this);
    data1_ = hex_entry("ob_data1", this);
    wp_ = hex_entry("ob_wp", this);
    form->addRow(label("DATA0", this), data0_);
    form->addRow(label("DATA1", this), data1_);
    form->addRow(label("WP (0 位写保护)", this), wp_);
    wp_pages_ = label({}, this, "hint");
    wp_pages_->setObjectName("ob_wp_pages");
    form->addRow(wp_pages_);
    body->addLayout(form);
    body->addWidget(
        label("SPC 只能用 \"设置读保护\" 和 \"解除读保护\" 改动; 写入的选项字节在芯片断电再"
              "上电后生效。",
              this, "hint"));
    auto* buttons = new QHBoxLayout;
    read_button_ = new QPushButton("读取", this);
    read_button_->setObjectName("btn_ob_read");
    write_button_ = new QPushButton("写入", this);
    write_button_->setObjectName("btn_ob_write");
    buttons->addStretch(1);
    buttons->addWidget(read_button_);
    buttons->addWidget(write_button_);
    body->addLayout(buttons);
    connect(read_button_, &QPushButton::clicked, this, guarded("_read", [this] { _read(); }));
    connect(write_button_, &QPushButton::clicked, this, guarded("_write", [this] { _write(); }));
    connect(wp_, &QLineEdit::textChanged, this, [this] {
        const auto value = fw_image::parse_int(wp_->text().toStdString());
        if (value && *value >= 0 && *value <= 0xFFFF)
            show_protection(static_cast<std::uint16_t>(*value));
    });
    set_busy(false);
    _center_dialog(owner, this, 420, 460);
}

void OptionBytesDialog::show_bytes(const fw_image::OptionBytes& bytes, std::int64_t flash_size) {
    read_ = bytes;
    flash_size_ = flash_size;
    spc_->setText(q(fw_image::spc_text(bytes.spc)));
    for (std::size_t i = 0; i < user_bits_.size(); ++i)
        user_bits_[i]->setChecked(((bytes.user >> fw_image::USER_BITS[i].bit) & 1u) != 0);
    data0_->setText(hex(bytes.data0, 2));
    data1_->setText(hex(bytes.data1, 2));
    wp_->setText(hex(bytes.wp, 4));
    show_protection(bytes.wp);
    set_busy(false);
}

void OptionBytesDialog::set_busy(bool busy) {
    read_button_->setEnabled(!busy);
    write_button_->setEnabled(!busy && read_.has_value());
}

void OptionBytesDialog::show_protection(std::uint16_t wp) {
    const std::vector<std::string> ranges = fw_image::protected_ranges(wp, flash_size_);
    QStringList shown;
    for (const std::string& range : ranges)
        shown << q(range);
    wp_pages_->setText(shown.isEmpty() ? "无写保护" : "写保护: " + shown.join(", "));
}

std::vector<std::string> OptionBytesDialog::changed_settings() const {
    std::vector<std::string> settings;
    for (std::size_t i = 0; i < user_bits_.size(); ++i) {
        const fw_image::UserBit& bit = fw_image::USER_BITS[i];
        const bool was = ((read_->user >> bit.bit) & 1u) != 0;
        if (user_bits_[i]->isChecked() != was)
            settings.push_back(fmt::format("{}={}", bit.name, was ? 0 : 1));
    }
    const struct {
        const QLineEdit* entry;
        const char* name;
        unsigned max, was;
    } values[] = {{data0_, "data0", 0xFF, read_->data0},
                  {data1_, "data1", 0xFF, read_->data1},
                  {wp_, "wp", 0xFFFF, read_->wp}};
    for (const auto& v : values)
        if (const unsigned value = entry_value(v.entry, v.name, v.max); value != v.was)
            settings.push_back(fmt::format("{}=0x{:X}", v.name, value));
    return settings;
}

void OptionBytesDialog::_read() {
    run_({});
}

void OptionBytesDialog::_write() {
    std::vector<std::string> settings;
    try {
        settings = changed_settings();
    } catch (const ArgumentError& e) {
        host_.show_error(this, "参数错误", q(e.what()));
        return;
    }
    if (settings.empty()) {
        host_.show_error(this, "选项字节", "没有改动: 与读取的选项字节相同。");
        return;
    }
    QStringList shown;
    for (const std::string& s : settings)
        shown << q(s);
    if (!host_.ask_yes_no(this, "写入选项字节",
                          QString("将写入: %1\n其余字节和读保护保持不变, 芯片断电再上电后生效。\n\n"
                                  "确定要写入吗？")
                              .arg(shown.join(", "))))
        return;
    run_(std::move(settings));
}

} // namespace corvane::app_gui
