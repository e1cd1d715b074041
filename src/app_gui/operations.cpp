// The device operations of the main window: one background OpenOCD job at a time, its output
// fed through the log queue into the run log, and closing the window.
#include "app_gui/app.hpp"
#include "app_gui/widget_helpers.hpp"

#include "app_gui/run_log.hpp"
#include "common/error.hpp"
#include "common/file_io.hpp"
#include "common/text.hpp"
#include "fw_image/fw_image.hpp"
#include "openocd_runner/classify.hpp"
#include "openocd_runner/commands.hpp"
#include "openocd_runner/job.hpp"

#include <fmt/format.h>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QTime>
#include <QTimer>

#include <chrono>
#include <filesystem>

namespace corvane::app_gui {

namespace fs = std::filesystem;
namespace ocd = openocd_runner;

namespace {

// How long closing waits for a stopped OpenOCD to go, so that it never outlives the window
// holding the probe.
constexpr auto STOP_WAIT = std::chrono::seconds(3);

} // namespace

QString App::time_stamp() {
    return QTime::currentTime().toString("HH:mm:ss") + "  ";
}

void App::_on_detect() {
    _start("检测设备", ocd::script_detect());
}

void App::_on_reset() {
    _start("复位芯片", ocd::script_reset());
}

void App::_on_unlock() {
    if (!host_->ask_yes_no(this, "解除读保护",
                           "解除读保护会擦除芯片的整片 Flash, 原有程序和数据都将丢失。\n\n"
                           "确定要解除读保护吗？"))
        return;
    _start("解除读保护", ocd::script_unlock(), q(ocd::POWER_CYCLE_NOTE));
}

void App::_on_lock() {
    _start("设置读保护", ocd::script_lock(), q(ocd::POWER_CYCLE_NOTE));
}

void App::_on_flash() {
    const std::string firmware = trim(v("firmware").utf8());
    if (!is_file_utf8(firmware)) {
        host_->show_error(this, "缺少固件", "请先选择固件文件。");
        return;
    }
    ocd::Script script;
    try {
        script = ocd::script_flash(firmware, v("base").utf8(), v("erase").flag(),
                                   v("verify").flag(), v("reset").flag());
    } catch (const ArgumentError& e) {
        host_->show_error(this, "参数错误", q(e.what()));
        return;
    }
    if (!_check_firmware(firmware))
        return;
    _start("烧录固件", script);
}

bool App::_check_firmware(const std::string& firmware) {
    // Placed as OpenOCD will place it: a .bin at the base address, anything else at its own.
    const bool bin = ascii_lower(split_ext(firmware).ext) == ".bin";
    const std::int64_t base = bin ? fw_image::parse_int(v("base").utf8()).value_or(0) : 0;
    const auto size = fw_image::parse_int(v("flash_size").utf8());
    const std::int64_t flash_size =
        size && *size > 0 ? *size : *fw_image::parse_int(ocd::chip_flash_size(v("chip").utf8()));
    try {
        const fw_image::Image image = fw_image::read_image(u8path(firmware), base);
        fw_image::check_fits_flash(image, flash_size);
        _log(q(fmt::format("固件: {}  {}  {} B  CRC-32 0x{:08X}", firmware,
                           fw_image::format_name(image.format), image.total_size(),
                           fw_image::crc32(image))));
        return true;
    } catch (const std::exception& e) {
        host_->show_error(this, "固件无法烧录", q(e.what()));
        QString line = q(e.what());
        _log("固件无法烧录: " + line.replace('\n', ' ')); // the run log is one line an entry
        return false;
    }
}

void App::_on_erase() {
    ocd::Script script;
    try {
        script = ocd::script_erase(v("flash_size").utf8());
    } catch (const ArgumentError& e) {
        host_->show_error(this, "参数错误", q(e.what()));
        return;
    }
    _start("整片擦除", script);
}

void App::_on_read() {
    const auto out = host_->save_file(this, "保存 Flash 内容", ".bin", "flash_dump.bin",
                                      {{"BIN 文件", "*.bin"}});
    if (!out)
        return;
    // OpenOCD dumps beside the output; the dump takes the output's place only when the read
    // succeeded, so a failed read never costs the previous file.
    const fs::path target = u8path(out->toStdString());
    const fs::path dump = temporary_beside(target);
    ocd::Script script;
    try {
        script = ocd::script_read(path_text(dump), v("flash_size").utf8());
    } catch (const ArgumentError& e) {
        host_->show_error(this, "参数错误", q(e.what()));
        return;
    }
    if (_start("读取 Flash", script))
        pending_dump = PendingDump{dump, target};
}

int App::_finish_dump(int status) {
    const PendingDump finished = *pending_dump;
    pending_dump.reset();
    if (status != 0) {
        discard_temporary(finished.dump);
        return status;
    }
    try {
        commit_temporary(finished.dump, finished.target);
        return status;
    } catch (const std::exception& e) {
        _log(QString("保存失败: %1").arg(q(e.what())));
        return 1;
    }
}

void App::_on_stop() {
    if (proc) {
        proc->terminate();
        stop_requested_ = true;
        _log("已发送停止请求。");
    } else {
        _log("当前没有正在执行的操作。");
    }
}

bool App::_check_tools() {
    const std::string exe = v("openocd").utf8();
    if (!is_file_utf8(exe)) {
        host_->show_error(
            this, "缺少工具",
            QString("找不到 OpenOCD:\n%1\n\n可点\"自动定位\"使用内置/本机工具链。").arg(q(exe)));
        return false;
    }
    const std::string scripts = v("scripts").utf8();
    if (!is_dir_utf8(scripts)) {
        host_->show_error(this, "缺少工具",
                          QString("找不到 OpenOCD scripts 目录:\n%1").arg(q(scripts)));
        return false;
    }
    return true;
}

std::vector<std::string> App::_build_cmd(const ocd::Script& script) const {
    return ocd::build_cmd(v("openocd").utf8(), v("scripts").utf8(), v("interface").utf8(),
                          v("target").utf8(), v("speed").utf8(), v("serial").utf8(),
                          v("extra").utf8(), script);
}

bool App::_start(const QString& title, const ocd::Script& script, const QString& success_note) {
    if (proc) {
        _log("已有操作正在执行, 请先停止。");
        return false;
    }
    if (!_check_tools())
        return false;
    std::vector<std::string> cmd;
    try {
        cmd = _build_cmd(script);
    } catch (const ArgumentError& e) {
        host_->show_error(this, "参数错误", q(e.what()));
        return false;
    }
    _busy(true);
    _log(QString("== %1 ==").arg(title));
    _log("命令: " + q(ocd::display_cmd(cmd)));
    // The callbacks run on the worker and hold the queue themselves: the window may be gone
    // before the worker is.
    const std::shared_ptr<LogQueue> queue = _log_q;
    auto reader = std::make_shared<ocd::RunReader>();
    run_reader_ = reader;
    stop_requested_ = false;
    success_note_ = success_note;
    proc = std::make_unique<ocd::OcdProcess>(
        std::move(cmd),
        [queue, reader](const std::string& line) {
            reader->see(line);
            queue->put(LogMessage::log(line));
        },
        [queue, t = title.toStdString()](int status) { queue->put(LogMessage::done(t, status)); });
    proc->start();
    return true;
}

void App::_poll() {
    // Whatever happens in here, the next poll comes.
    struct Rearm {
        App* app;
        ~Rearm() {
            --app->log_batch_depth_;
            app->flush_log();
            app->_poll_job->start(80);
        }
    } rearm{this};
    ++log_batch_depth_;
    batch_stamp_ = time_stamp();

    std::deque<LogMessage> messages = _log_q->take_all();
    // Every message adds one line. Of a flood only the last lines can stay in the log, so the
    // earlier ones are never turned into text at all.
    const auto surviving = static_cast<std::ptrdiff_t>(RunLog::MAX_LINES);
    std::ptrdiff_t skip = static_cast<std::ptrdiff_t>(messages.size()) - surviving;
    for (LogMessage& m : messages) {
        const bool shown = skip-- <= 0;
        if (m.kind == LogMessage::Kind::Log) {
            if (shown)
                _log(q(m.text));
            continue;
        }
        const QString title = q(m.text);
        ocd::Verdict verdict = ocd::judge(run_reader_->facts(), m.status, stop_requested_);
        if (pending_dump && _finish_dump(verdict.status) != verdict.status)
            verdict = {1, ocd::Cause::file_error,
                       std::string(ocd::cause_info(ocd::Cause::file_error).hint)};
        const ocd::CauseInfo& cause = ocd::cause_info(verdict.cause);
        if (shown && verdict.ok()) {
            _log(QString("[完成] %1").arg(title));
            if (!success_note_.isEmpty())
                _log(success_note_);
        }
        if (shown && !verdict.ok()) {
            _log(QString("[失败] %1 (退出码 %2)").arg(title).arg(verdict.status));
            _log(QString("原因: %1 (%2)").arg(q(cause.label), q(cause.id)));
            _log(q(verdict.hint));
        }
        proc.reset();
        run_reader_.reset();
        _busy(false);
        if (verdict.ok())
            _set_status(title + " 完成");
        else
            _set_status(QString("%1 失败: %2").arg(title, q(cause.label)), true);
        _save();
    }
}

void App::_busy(bool flag) {
    for (QPushButton* b : _op_buttons)
        b->setEnabled(!flag);
    btn_stop->setEnabled(flag);
    busy_bar->setVisible(flag);
    _set_status(flag ? "正在执行..." : "就绪");
}

void App::_log(const QString& line) {
    pending_log_ << (log_batch_depth_ > 0 ? batch_stamp_ : time_stamp()) + line;
    if (log_batch_depth_ == 0)
        flush_log();
}

void App::flush_log() {
    if (pending_log_.isEmpty())
        return;
    QStringList lines;
    lines.swap(pending_log_);
    txt_log->append_lines(std::move(lines));
}

void App::_clear_log() {
    pending_log_.clear();
    txt_log->clear_lines();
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

void App::_save() {
    for (const auto& [key, field] : fields_)
        cfg[key] = field->to_json();
    config::save_settings(cfg, host_->settings_location());
}

void App::_on_close() {
    // A second request while the question is open (the auto-close timer, another click on the
    // close button) has nothing to add: the first one decides.
    if (closing_ || asking_to_close_)
        return;
    if (proc) {
        asking_to_close_ = true;
        const bool stop = host_->ask_yes_no(this, "确认退出", "烧录操作仍在进行, 是否停止并退出？");
        asking_to_close_ = false;
        if (!stop)
            return;
        // The job may have ended while the question was open.
        if (proc)
            stop_and_wait(*proc);
    }
    if (pending_dump)
        discard_temporary(pending_dump->dump);
    _poll_job->stop();
    _save();
    closing_ = true;
    close();
    Q_EMIT closed();
}

void App::stop_and_wait(openocd_runner::OcdProcess& job) {
    job.terminate();
    // OpenOCD holds the probe until it has gone; give it the moment it needs.
    (void)job.wait_for(STOP_WAIT);
}

} // namespace corvane::app_gui
