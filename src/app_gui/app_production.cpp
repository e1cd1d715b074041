// The window's production mode: the 单次/量产 switch, the production panel in place of the chip
// card and the operations, and what the panel's requests do.
#include "app_gui/app.hpp"

#include "app_gui/chip_card.hpp"
#include "app_gui/production_controller.hpp"
#include "app_gui/production_panel.hpp"
#include "app_gui/run_log.hpp"
#include "app_gui/widget_helpers.hpp"
#include "common/text.hpp"
#include "production/production_log.hpp"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>

#include <tuple>

namespace corvane::app_gui {

using key = config::key;

QWidget* App::build_mode_switch() {
    mode_switch_ = new QWidget(this);
    mode_switch_->setObjectName("mode_switch");
    auto* h = new QHBoxLayout(mode_switch_);
    h->setContentsMargins(6, 0, 0, 0);
    h->setSpacing(0);
    auto* group = new QButtonGroup(mode_switch_);
    group->setExclusive(true);
    for (const auto& [caption, name, production] :
         {std::tuple{"单次", "seg_single", false}, std::tuple{"量产", "seg_production", true}}) {
        QPushButton* b = button(caption, mode_switch_, name, 0, 26);
        b->setProperty("segment", true);
        b->setCheckable(true);
        b->setChecked(!production);
        group->addButton(b);
        h->addWidget(b);
        connect(b, &QPushButton::clicked, this, [this, on = production] {
            run_handler("_set_production_mode", [this, on] { _set_production_mode(on); });
        });
    }
    // A single operation that runs keeps its stop button in view.
    connect(job_, &JobController::busy_changed, mode_switch_,
            [this](bool busy) { mode_switch_->setEnabled(!busy); });
    return mode_switch_;
}

void App::build_production_panel(QBoxLayout* body) {
    production_ = new ProductionPanel(fields_, form_, *host_, body->parentWidget());
    production_->setVisible(false);
    connect(production_, &ProductionPanel::start_requested, this,
            handler(&App::_on_production_start, "_on_production_start"));
    connect(production_, &ProductionPanel::stop_requested, this,
            handler(&App::_on_production_stop, "_on_production_stop"));
    connect(production_, &ProductionPanel::running_changed, this, [this](bool running) {
        run_handler("_on_production_running", [this, running] { _on_production_running(running); });
    });
    body->addWidget(production_);
    wire_station();
}

void App::wire_station() {
    station_ = new ProductionController(this);
    connect(station_, &ProductionController::running_changed, production_,
            &ProductionPanel::set_running);
    connect(station_, &ProductionController::started, this, &App::log_batch);
    connect(station_, &ProductionController::waiting, production_, &ProductionPanel::show_waiting);
    connect(station_, &ProductionController::probe_lost, production_,
            &ProductionPanel::show_probe_lost);
    connect(station_, &ProductionController::tool_output, this,
            [this](const QStringList& lines) { log_kind(lines, RunLog::Kind::tool); });
    connect(station_, &ProductionController::board_started, production_,
            &ProductionPanel::show_board_started);
    connect(station_, &ProductionController::output, this, &App::log_batch);
    connect(station_, &ProductionController::board_finished, this,
            [this](const BoardRow& row, const QStringList& lines) {
                run_handler("_on_board_finished", [&] {
                    log_batch(lines);
                    production_->show_board_result(row);
                    _set_status(QString("量产: 进行中 — %1").arg(production_->run_summary()));
                });
            });
    connect(station_, &ProductionController::finished, this,
            [this](const QString& summary, const QStringList& lines, bool failed) {
                run_handler("_on_station_finished",
                            [&] { _on_station_finished(summary, lines, failed); });
            });
    connect(station_, &ProductionController::refused, this,
            [this](const QString& reason, const QStringList& lines) {
                run_handler("_on_station_refused", [&] {
                    if (asking_to_close_)
                        host_->update_question("量产 已结束, 是否退出？");
                    log_batch(lines);
                    _log("== 量产未能开始 ==");
                    production_->show_refused(reason);
                    _set_status(QString("量产: 未能开始 — %1").arg(reason), true);
                });
            });
    production_runner_ = [this] {
        production::StationRequest r;
        const auto text = [this](config::Key k) { return v(k).text().trimmed().toStdString(); };
        try {
            r.probe = _probe();
        } catch (const ArgumentError& e) {
            refuse("量产", "参数错误", q(e.what()));
            return;
        }
        r.image = text(key::production_image);
        r.base = text(key::production_base);
        r.serial_start = text(key::serial_start);
        r.serial_at = text(key::serial_at);
        r.serial_format = text(key::serial_format);
        r.log = text(key::production_log);
        r.ledger = text(key::production_ledger);
        r.lock_after = v(key::lock_after).flag();
        r.allow_repeat = v(key::allow_repeat).flag();
        r.only_changed = v(key::only_changed).flag();
        station_->start(std::move(r));
    };
    production_stopper_ = [this] { station_->stop(); };
}

void App::_on_station_finished(const QString& summary, const QStringList& lines, bool failed) {
    if (asking_to_close_)
        host_->update_question("量产 已结束, 是否退出？");
    log_batch(lines);
    _log(QString("== 量产结束: %1 ==").arg(summary));
    production_->show_finished(summary);
    _set_status(QString("量产: %1").arg(summary), failed);
}

void App::_set_production_mode(bool on) {
    v(key::window_mode).set_text(on ? "production" : "single");
    chip_card_->setVisible(!on);
    chip_->setVisible(!on);
    // Hidden and off: the operations' shortcuts must not reach past the panel.
    operations_card_->setVisible(!on);
    operations_card_->setEnabled(!on);
    production_->setVisible(on);
    // The body asks for its content's height, which has just changed.
    body_scroll_->updateGeometry();
    fit_splitter();
}

void App::_on_production_running(bool running) {
    mode_switch_->setEnabled(!running);
    operations_card_->setEnabled(!running && production_->isHidden());
    // The probe and toolchain a run uses stay as it found them.
    probe_card_->setEnabled(!running);
}

void App::_on_production_start() {
    if (!_check_tools("量产"))
        return;
    const auto text = [this](config::Key k) { return v(k).text().trimmed(); };
    const auto yes_no = [this](config::Key k) { return v(k).flag() ? "是" : "否"; };
    QStringList lines{"== 量产 ==",
                      QString("  固件: %1 (BIN 基地址 %2)")
                          .arg(text(key::production_image), text(key::production_base))};
    if (text(key::serial_start).isEmpty())
        lines << "  序列号: 不写入";
    else
        lines << QString("  序列号: 起始 %1, 格式 %2, 地址 %3")
                     .arg(text(key::serial_start), text(key::serial_format), text(key::serial_at));
    const QString log_file = text(key::production_log).isEmpty()
                                 ? q(path_text(production::default_log_path()))
                                 : text(key::production_log);
    lines << QString("  日志: %1").arg(log_file);
    if (!text(key::production_ledger).isEmpty())
        lines << QString("  台账: %1").arg(text(key::production_ledger));
    lines << QString("  完成后设置读保护: %1; 允许重复 UID: %2")
                 .arg(yes_no(key::lock_after), yes_no(key::allow_repeat));
    log_batch(lines);
    _set_status("量产: 进行中");
    production_runner_();
}

void App::_on_production_stop() {
    _log("== 量产停止 ==");
    production_stopper_();
}

} // namespace corvane::app_gui
