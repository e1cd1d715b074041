// The device operations of the main window, the run log and status bar they report in, and
// closing the window. The job itself runs in the job controller.
#include "app_gui/app.hpp"

#include "app_gui/option_bytes_dialog.hpp"
#include "app_gui/explain.hpp"
#include "app_gui/production_controller.hpp"
#include "app_gui/run_log.hpp"
#include "app_gui/widget_helpers.hpp"
#include "common/error.hpp"
#include "common/file_io.hpp"
#include "common/text.hpp"
#include "engine/engine.hpp"
#include "fw_image/fw_image.hpp"
#include "openocd_runner/commands.hpp"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QTime>
#include <QTimer>

#include <functional>

namespace corvane::app_gui {

using key = config::key;
namespace ocd = openocd_runner;

void App::_on_detect() {
    _run(ocd::Operation::detect);
}

void App::_on_reset() {
    _run(ocd::Operation::reset);
}

void App::_on_unlock() {
    if (!host_->ask_yes_no(this, "解除读保护",
                           "解除读保护会擦除芯片的整片 Flash, 原有程序和数据都将丢失。\n\n"
                           "确定要解除读保护吗？"))
        return;
    _run(ocd::Operation::unlock);
}

void App::_on_lock() {
    if (!host_->ask_yes_no(this, "设置读保护",
                           "设置读保护后, 调试器不能再读取 Flash; 要解除它, 必须擦除整片 Flash。"
                           "\n\n确定要设置读保护吗？"))
        return;
    _run(ocd::Operation::lock);
}

void App::_on_flash() {
    if (!is_file_utf8(trim(v(key::firmware).utf8()))) {
        refuse("烧录固件", "缺少固件", "请先选择固件文件。");
        return;
    }
    if (std::optional<engine::Prepared> prepared = _prepare(_request(ocd::Operation::flash)))
        _start(std::move(*prepared));
}

void App::_on_compare() {
    if (!is_file_utf8(trim(v(key::firmware).utf8()))) {
        refuse("比对固件", "缺少固件", "请先选择要比对的固件文件。");
        return;
    }
    _run(ocd::Operation::compare);
}

void App::_on_blank_check() {
    _run(ocd::Operation::blank_check);
}

// The dialog reads the bytes as it opens, and shows what each run of the operation read.
void App::_open_option_bytes() {
    if (option_bytes_) {
        option_bytes_->raise();
        option_bytes_->activateWindow();
        return;
    }
    option_bytes_ = new OptionBytesDialog(this, *host_, [this](std::vector<std::string> settings) {
        _run_option_bytes(std::move(settings));
    });
    connect(job_, &JobController::busy_changed, option_bytes_, &OptionBytesDialog::set_busy);
    connect(job_, &JobController::finished, option_bytes_, [this] {
        const engine::OperationResult* r = job_->last_result();
        if (r && r->operation == ocd::Operation::option_bytes && r->ok() && r->facts.option_bytes)
            option_bytes_->show_bytes(fw_image::decode_option_bytes(*r->facts.option_bytes),
                                      r->facts.flash_size.value_or(fw_image::FLASH_SIZE_DEFAULT));
    });
    option_bytes_->show();
    _run_option_bytes({});
}

void App::_run_option_bytes(std::vector<std::string> settings) {
    engine::OperationRequest request = _request(ocd::Operation::option_bytes);
    request.option_settings = std::move(settings);
    if (std::optional<engine::Prepared> prepared = _prepare(std::move(request)))
        _start(std::move(*prepared));
}

void App::_on_erase() {
    std::optional<engine::Prepared> prepared = _prepare(_request(ocd::Operation::erase));
    if (!prepared)
        return;
    if (!host_->ask_yes_no(this, "整片擦除",
                           "整片擦除会清除芯片 Flash 中的全部程序和数据。\n\n确定要擦除吗？"))
        return;
    _start(std::move(*prepared));
}

void App::_on_read() {
    const QString folder = host_->start_dir_for({});
    const auto out =
        host_->save_file(this, "保存 Flash 内容", ".bin",
                         folder.isEmpty() ? QString("flash_dump.bin") : folder + "/flash_dump.bin",
                         {{"BIN 文件", "*.bin"}});
    if (!out)
        return;
    host_->remember_choice(*out);
    engine::OperationRequest request = _request(ocd::Operation::read);
    request.output = out->toStdString();
    if (std::optional<engine::Prepared> prepared = _prepare(std::move(request)))
        _start(std::move(*prepared));
}

void App::_on_stop() {
    _log(job_->stop() ? "已发送停止请求。" : "当前没有正在执行的操作。");
}

void App::refuse(const QString& what, const QString& title, const QString& message) {
    host_->show_error(this, title, message);
    _set_status(QString("%1 未执行: %2").arg(what, title), true);
}

bool App::_check_tools(const QString& what) {
    const std::string exe = v(key::openocd).utf8();
    if (!is_file_utf8(exe)) {
        refuse(what, "缺少工具",
               QString("找不到 OpenOCD:\n%1\n\n可点\"自动定位\"使用内置/本机工具链。").arg(q(exe)));
        return false;
    }
    const std::string scripts = v(key::scripts).utf8();
    if (is_dir_utf8(scripts))
        return true;
    const QString missing = QString("找不到 OpenOCD scripts 目录: %1\n\n")
                                .arg(scripts.empty() ? QString("(空)") : q(scripts));
    // An OpenOCD found on the search path comes without its scripts folder; an installed one
    // has it beside its bin folder, which is offered. Yes is what the user asked for: the
    // operation runs with it.
    if (const auto beside = scripts_beside(exe)) {
        if (!host_->ask_yes_no(this, "缺少工具",
                               missing + QString("OpenOCD 旁有 scripts 目录:\n%1\n\n"
                                                 "使用这个目录吗？")
                                             .arg(q(*beside)),
                               true)) {
            _set_status(QString("%1 未执行: 缺少 scripts 目录").arg(what), true);
            return false;
        }
        v(key::scripts).set_text(q(*beside));
        _log(QString("脚本目录: %1").arg(q(*beside)));
        return true;
    }
    refuse(what, "缺少工具",
           missing + "请在 \"脚本目录\" 点 \"浏览\", 选择 OpenOCD 的 scripts 目录 "
                     "(其中有 interface 和 target 文件夹)。");
    return false;
}

ocd::ProbeConfig App::_probe() const {
    ocd::ProbeConfig probe{v(key::openocd).utf8(),
                           v(key::scripts).utf8(),
                           v(key::interface_cfg).utf8(),
                           v(key::target).utf8(),
                           ocd::speed_setting(v(key::speed).utf8()),
                           v(key::serial).utf8(),
                           v(key::extra).utf8()};
    probe.connect_under_reset = v(key::connect_under_reset).flag();
    return probe;
}

engine::OperationRequest App::_request(ocd::Operation operation) const {
    engine::OperationRequest r;
    r.operation = operation;
    r.firmware = trim(v(key::firmware).utf8());
    r.base = v(key::base).utf8();
    r.erase = v(key::erase).flag();
    r.verify = v(key::verify).flag();
    r.reset = v(key::reset).flag();
    r.only_changed = v(key::only_changed).flag();
    r.flash_size = v(key::flash_size).utf8();
    // The firmware must fit the flash shown, or the chip's when none is.
    const auto size = fw_image::parse_int(r.flash_size);
    r.fit_size = size && *size > 0 ? r.flash_size : ocd::chip_flash_size(v(key::chip).utf8());
    return r;
}

namespace {

// A flash's fingerprint goes to the run log before the run's heading.
class FirmwareToLog final : public engine::Observer {
public:
    explicit FirmwareToLog(std::function<void(const QString&)> log) : log_(std::move(log)) {}
    void firmware(const engine::FirmwareInfo& f) override { log_(q(engine::describe(f))); }

private:
    std::function<void(const QString&)> log_;
};

} // namespace

std::optional<engine::Prepared> App::_prepare(engine::OperationRequest request) {
    FirmwareToLog observer([this](const QString& line) { _log(line); });
    const QString what = q(engine::operation_row(request.operation).title);
    try {
        return engine::prepare(std::move(request), observer);
    } catch (const engine::FirmwareRefused& e) {
        refuse(what, "固件无法烧录", in_chinese(q(e.what())));
        _log("固件无法烧录: " + in_chinese_line(q(e.what()))); // the run log is one line an entry
    } catch (const Error& e) {
        refuse(what, "参数错误", in_chinese(q(e.what())));
    }
    return std::nullopt;
}

void App::_run(ocd::Operation operation) {
    if (std::optional<engine::Prepared> prepared = _prepare(_request(operation)))
        _start(std::move(*prepared));
}

void App::_start(engine::Prepared prepared) {
    if (job_->busy()) {
        _log("已有操作正在执行, 请先停止。");
        return;
    }
    const QString title = q(prepared.row->title);
    if (!_check_tools(title))
        return;
    try {
        engine::attach_probe(prepared, _probe());
    } catch (const ArgumentError& e) {
        refuse(title, "参数错误", q(e.what()));
        return;
    }
    const QString shown = q(ocd::display_cmd(prepared.cmd));
    running_ = title;
    try {
        job_->start(std::move(prepared));
    } catch (const std::exception& e) { // no thread to run it on
        _log(QString("启动 OpenOCD 失败: %1").arg(q(e.what())));
        return;
    }
    _log(QString("== %1 ==").arg(title));
    log_kind({"命令: " + shown}, RunLog::Kind::command);
}

void App::_busy(bool flag) {
    // A disabled button loses the focus to the next in line (the pad tool, whose dialog the
    // next Space would open): the stop button holds it during the run, and the button that
    // started the run takes it back.
    if (flag) {
        btn_stop->setEnabled(true);
        focus_back_ = nullptr;
        for (QPushButton* b : _op_buttons)
            if (focusWidget() == b) {
                focus_back_ = b;
                btn_stop->setFocus(Qt::OtherFocusReason);
            }
        for (QPushButton* b : _op_buttons)
            b->setEnabled(false);
    } else {
        for (QPushButton* b : _op_buttons)
            b->setEnabled(true);
        if (focus_back_ && focusWidget() == btn_stop)
            focus_back_->setFocus(Qt::OtherFocusReason);
        btn_stop->setEnabled(false);
    }
    // Each run starts without measure: most never report how far they are.
    busy_bar->setRange(0, 0);
    busy_bar->setVisible(flag);
    progress_text_->clear();
    progress_text_->setVisible(false);
    // The status bar names the running operation and counts its seconds.
    if (flag) {
        run_clock_.start();
        run_ticker_->start();
        show_running();
    } else {
        run_ticker_->stop();
        _set_status("就绪");
    }
}

void App::show_progress(int percent, const QString& text) {
    busy_bar->setRange(0, 100);
    busy_bar->setValue(percent);
    progress_text_->setText(text);
    progress_text_->setVisible(true);
}

void App::show_running() {
    _set_status(QString("正在执行: %1 (%2 s)").arg(running_).arg(run_clock_.elapsed() / 1000));
}

void App::_log(const QString& line) {
    txt_log->append_lines({line}, QTime::currentTime());
}

void App::log_batch(const QStringList& lines) {
    txt_log->append_lines(lines, QTime::currentTime());
}

void App::log_kind(const QStringList& lines, RunLog::Kind kind) {
    txt_log->append_lines(lines, QTime::currentTime(), kind);
}

void App::_clear_log() {
    txt_log->clear_lines();
}

void App::_save_log() {
    const auto out = host_->save_file(this, "保存运行日志", ".txt", "corvane_log.txt",
                                      {{"文本文件", "*.txt"}, {"所有文件", "*.*"}});
    if (!out)
        return;
    host_->remember_choice(*out);
    QString text = txt_log->lines().join('\n') + '\n';
#ifdef _WIN32
    text.replace('\n', "\r\n"); // for Notepad
#endif
    try {
        write_file_atomic(u8path(out->toStdString()), text.toStdString());
    } catch (const std::exception& e) {
        host_->show_error(this, "保存失败", QString("无法保存运行日志: %1").arg(q(e.what())));
        return;
    }
    _log("运行日志已保存: " + *out);
}

void App::_set_status(const QString& text, bool failed) {
    v_status->set_text("状态: " + text);
    if (auto* label = findChild<QLabel*>("lbl_status");
        label && label->property("failed") != failed) {
        label->setProperty("failed", failed);
        label->style()->unpolish(label);
        label->style()->polish(label);
    }
}

void App::_on_job_finished(const QString& status, bool failed) {
    // The exit question asked about this run; it now only asks whether to leave.
    if (asking_to_close_)
        host_->update_question(QString("%1 已结束, 是否退出？").arg(running_));
    _set_status(status, failed);
    _save();
}

void App::_save() {
    if (save_blocked_)
        return;
    config::Settings record = config::DEFAULTS();
    fields_.store(record);
    config::save_settings(record, host_->settings_location());
}

void App::_on_close() {
    // A second request while the question is open (the auto-close timer, another click on the
    // close button) has nothing to add: the first one decides.
    if (closing_ || asking_to_close_)
        return;
    if (job_->busy() || station_->running()) {
        asking_to_close_ = true;
        const QString what = station_->running() ? QString("量产") : running_;
        const bool stop =
            host_->ask_yes_no(this, "确认退出", QString("%1 仍在进行, 是否停止并退出？").arg(what));
        asking_to_close_ = false;
        if (!stop)
            return;
    }
    // Whatever still runs now (the job may have ended while the question was open) stops here.
    job_->shut_down();
    station_->shut_down();
    _save();
    closing_ = true;
    close();
    Q_EMIT closed();
}

} // namespace corvane::app_gui
