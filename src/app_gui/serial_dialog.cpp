#include "app_gui/serial_dialog.hpp"

#include "app_gui/serial_controller.hpp"
#include "app_gui/widget_helpers.hpp"
#include "common/cause.hpp"
#include "common/serial_port.hpp"
#include "common/text.hpp"
#include "fw_image/fw_image.hpp"
#include "report/texts.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTime>
#include <QVBoxLayout>

#include <fmt/format.h>

namespace corvane::app_gui {

using key = config::key;

SerialDialog::SerialDialog(QWidget* owner, const Fields& fields, Host& host)
    : ToolDialog(owner, fields, host, "serial_dialog", "固件工具 — 串口升级 (Y-Modem)",
                 "串口升级 (Y-Modem)", "把应用程序通过串口发给板上的 Bootloader"),
      controller_(new SerialController(this)) {
    form_._field(this, "固件", key::ymodem_file, "browse_ymodem_file", [this] { _browse_file(); });
    // Without a file of its own, the dialog sends the firmware field's.
    if (auto* file = findChild<QLineEdit*>("ymodem_file"))
        file->setPlaceholderText(v(key::firmware).text());
    build_port_row();
    form_._field(this, "触发文本", key::ymodem_trigger);
    if (auto* trigger = findChild<QLineEdit*>("ymodem_trigger"))
        trigger->setPlaceholderText("可选, 先发送让应用进入 Bootloader, 如 upgrade\\r\\n 或 \\x7F");
    build_run_row();
    log_ = new QPlainTextEdit(this);
    log_->setObjectName("ymodem_log");
    log_->setReadOnly(true);
    body()->addSpacing(8);
    body()->addWidget(log_, 1);
    connect(controller_, &SerialController::logged, this,
            [this](const QString& line) { run_handler("logged", [&] { append_log(line); }); });
    connect(controller_, &SerialController::progress, this,
            [this](int percent, const QString& text) {
                bar_->setValue(percent);
                bar_->setFormat(text);
            });
    connect(controller_, &SerialController::finished, this, [this](const transfer::SendResult& r) {
        run_handler("finished", [&] { on_finished(r); });
    });
    connect(controller_, &SerialController::busy_changed, this, [this](bool busy) {
        send_->setEnabled(!busy);
        stop_->setEnabled(busy);
    });
    _refresh_ports();
    _center_dialog(owner, this, 680, 460);
}

void SerialDialog::build_port_row() {
    QWidget* port = form_
                        ._field_pair(this, "串口", key::ymodem_port, "波特率", key::ymodem_baud,
                                     WidgetKind::combo(WidgetKind::Type::EditableCombo, {}),
                                     WidgetKind::combo(WidgetKind::Type::EditableCombo,
                                                       {"9600", "19200", "38400", "57600", "115200",
                                                        "230400", "460800", "921600"}),
                                     110)
                        .first;
    port_ = qobject_cast<QComboBox*>(port);
    auto* row = port->parentWidget() ? port->parentWidget()->layout() : nullptr;
    QPushButton* refresh = button("刷新", this, "btn_refresh_ports", 56);
    connect(refresh, &QPushButton::clicked, this,
            guarded("_refresh_ports", [this] { _refresh_ports(); }));
    if (auto* box = qobject_cast<QHBoxLayout*>(row))
        box->insertWidget(box->indexOf(port) + 1, refresh);
}

void SerialDialog::build_run_row() {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 10, 0, 0);
    row->setSpacing(6);
    send_ = button("发送", this, "btn_ymodem_send", 80);
    stop_ = button("停止", this, "btn_ymodem_stop", 80);
    stop_->setEnabled(false);
    connect(send_, &QPushButton::clicked, this, guarded("_on_send", [this] { _on_send(); }));
    connect(stop_, &QPushButton::clicked, this, guarded("_on_stop", [this] { _on_stop(); }));
    bar_ = new QProgressBar(this);
    bar_->setObjectName("ymodem_progress");
    bar_->setRange(0, 100);
    bar_->setValue(0);
    bar_->setTextVisible(true);
    row->addWidget(send_);
    row->addWidget(stop_);
    row->addWidget(bar_, 1);
    body()->addLayout(row);
}

// The ports the system has now; what the field holds stays, also a port not plugged in yet.
void SerialDialog::_refresh_ports() {
    const QString current = v(key::ymodem_port).text();
    port_->blockSignals(true);
    port_->clear();
    for (const SerialPortInfo& p : list_serial_ports())
        port_->addItem(q(p.name), q(p.description));
    port_->setEditText(current);
    port_->blockSignals(false);
    if (current.isEmpty() && port_->count() > 0)
        v(key::ymodem_port).set_text(port_->itemText(0));
}

void SerialDialog::_browse_file() {
    const auto path =
        host_.open_file(this, "选择要发送的固件",
                        {{"固件文件", "*.bin *.hex *.elf *.axf *.out"}, {"所有文件", "*.*"}},
                        host_.start_dir_for(file_to_send()));
    if (!path)
        return;
    host_.remember_choice(*path);
    v(key::ymodem_file).set_text(*path);
}

QString SerialDialog::file_to_send() const {
    const QString own = v(key::ymodem_file).text().trimmed();
    return own.isEmpty() ? v(key::firmware).text().trimmed() : own;
}

void SerialDialog::append_log(const QString& line) {
    log_->appendPlainText(QTime::currentTime().toString("HH:mm:ss ") + line);
}

void SerialDialog::_on_send() {
    if (controller_->busy())
        return;
    transfer::SendRequest request;
    request.file = file_to_send().toStdString();
    request.port = trim(v(key::ymodem_port).utf8());
    request.trigger = v(key::ymodem_trigger).utf8();
    const auto baud = fw_image::parse_int(v(key::ymodem_baud).utf8());
    if (request.file.empty())
        return refuse("缺少文件", "请选择要发送的固件。");
    if (request.port.empty())
        return refuse("缺少串口", "请选择串口。");
    if (!baud || *baud <= 0 || *baud > 100'000'000)
        return refuse("参数错误", "波特率无效。");
    request.baud = static_cast<int>(*baud);
    bar_->setValue(0);
    bar_->setFormat("%p%");
    append_log(q(fmt::format("发送 {} → {} ({} baud)", request.file, request.port, request.baud)));
    controller_->start(std::move(request));
}

void SerialDialog::_on_stop() {
    if (controller_->stop())
        append_log("正在停止…");
}

void SerialDialog::on_finished(const transfer::SendResult& r) {
    if (r.ok()) {
        bar_->setValue(100);
        const QString done =
            q(report::done_line(fmt::format("串口升级: {} B ({} 块), 重发 {} 次, 用时 {:.1f} s",
                                            r.bytes, r.blocks, r.retries, r.seconds)));
        append_log(done);
        Q_EMIT logged(done);
        Q_EMIT succeeded("串口升级完成");
        return;
    }
    const CauseInfo& cause = cause_info(r.cause);
    append_log(q(report::failed_line(r.message)));
    append_log(q(report::cause_line(r.cause)));
    append_log(q(cause.hint));
    Q_EMIT logged(q(report::failed_line("串口升级: " + r.message)));
    Q_EMIT failed(q(std::string("串口升级失败: ") + std::string(cause.label)));
}

} // namespace corvane::app_gui
