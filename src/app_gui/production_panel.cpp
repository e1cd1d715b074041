#include "app_gui/production_panel.hpp"

#include "app_gui/host.hpp"
#include "app_gui/theme.hpp"
#include "app_gui/widget_helpers.hpp"
#include "common/error.hpp"
#include "common/file_io.hpp"
#include "common/text.hpp"
#include "fw_image/fw_image.hpp"
#include "production/ledger.hpp"
#include "production/production_log.hpp"
#include "production/serial_number.hpp"
#include "report/texts.hpp"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTableWidget>
#include <QVBoxLayout>

#include <filesystem>

namespace corvane::app_gui {

using key = config::key;
namespace fs = std::filesystem;

namespace {

const QStringList RECORD_FORMATS{"u32le", "u32be", "u16le", "ascii:8", "ascii:10"};

enum Column { NUMBER, TIME, UID, SERIAL, RESULT, CAUSE, SECONDS, COLUMNS };

// A board the user's stop cut short did not fail: it was not finished.
QString verdict_of(const BoardRow& row) {
    return row.passed ? QString("PASS") : row.stopped() ? QString("停止") : QString("FAIL");
}

QString tally_words(std::int64_t passed, std::int64_t failed, std::int64_t total,
                    std::int64_t stopped) {
    QString text = q(report::tally_line(passed, failed, total));
    if (stopped > 0)
        text += QString(", 停止 %1").arg(stopped);
    return text;
}

// The ledger's view of the next run: {the next number, the ledger's tallies}.
std::pair<QString, QString> ledger_texts(const Fields& fields) {
    const std::string log_text = trim(fields[key::production_log].utf8());
    const fs::path log = log_text.empty() ? production::default_log_path() : u8path(log_text);
    const fs::path path =
        production::ledger_path_for(log, trim(fields[key::production_ledger].utf8()));
    const std::string serial = trim(fields[key::serial_start].utf8());
    QString next = "下一个序列号: 不写序列号";
    try {
        std::optional<production::SerialStart> start;
        production::RecordFormat format;
        if (!serial.empty()) {
            start = production::parse_serial_start(serial);
            format = production::parse_record_format(trim(fields[key::serial_format].utf8()));
        }
        const production::LedgerOutlook outlook = production::look_into_ledger(
            path, log.parent_path() / u8path(production::Ledger::OLD_STATE_FILE), start, format);
        if (start)
            next = outlook.next ? QString("下一个序列号: %1").arg(*outlook.next)
                                : QString("下一个序列号: 已用尽");
        const production::LedgerTally& t = outlook.tally;
        return {next, "台账累计: " + tally_words(t.passed, t.failed, t.total(), t.stopped)};
    } catch (const ArgumentError& e) {
        // The settings are told at 开始; what they make of the number is said here already.
        return {"下一个序列号: " + q(e.what()), {}};
    } catch (const std::exception& e) {
        return {next, "生产台账无法读取: " + q(e.what())};
    }
}

QFont sized(QFont font, int pixels) {
    font.setPixelSize(pixels);
    return font;
}

// A property the style sheet picks the colours by; set again, the widget is styled again.
void restyle(QWidget* w, const char* property, const QString& value) {
    w->setProperty(property, value);
    w->style()->unpolish(w);
    w->style()->polish(w);
}

} // namespace

ProductionPanel::ProductionPanel(const Fields& fields, const FormBuilder& form, Host& host,
                                 QWidget* parent)
    : QWidget(parent), fields_(fields), host_(host) {
    setObjectName("production_panel");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    // The state first: the operator's eyes go there, and it stays in view on a short screen.
    column->addWidget(build_station());
    column->addWidget(build_settings(form));
    // A firmware file dropped anywhere on the panel is the one every board gets.
    accept_file_drops(this, fields_[key::production_image]);
    show_state("就绪", "idle");
    show_tally();
    set_running(false);
    for (const config::Key k :
         {key::serial_start, key::serial_format, key::production_log, key::production_ledger})
        connect(&fields_[k], &Field::written, this, guarded("show_ledger", [this] {
            if (!running_)
                show_ledger();
        }));
}

QWidget* ProductionPanel::build_settings(const FormBuilder& form) {
    auto [card, c] = form._card(this, "量产设置");
    settings_ = card;
    form._field(c, "量产固件", key::production_image, "browse_production_image",
                [this] { browse_image(); });
    const auto formats = WidgetKind::combo(WidgetKind::Type::EditableCombo, RECORD_FORMATS);
    form._field_pair(c, "基地址 (仅 BIN)", key::production_base, "序列号格式", key::serial_format,
                     {}, formats, 120);
    QWidget* start = form._field_pair(c, "序列号起始[:步长]", key::serial_start, "记录地址",
                                      key::serial_at, {}, {}, 120)
                         .first;
    static_cast<QLineEdit*>(start)->setPlaceholderText("留空: 不写序列号; 例如 1000 或 1000:2");
    form._field(c, "日志文件", key::production_log, "browse_production_log",
                [this] { browse_log(); });
    auto* log_entry = findChild<QLineEdit*>(q(key::production_log.name()));
    log_entry->setPlaceholderText(QString("留空: 工作目录下的 %1")
                                      .arg(q(production::default_log_path().filename().string())));
    form._field(c, "生产台账", key::production_ledger, "browse_production_ledger",
                [this] { browse_ledger(); });
    findChild<QLineEdit*>(q(key::production_ledger.name()))
        ->setPlaceholderText(QString("留空: 日志文件夹中的 %1; 多个工位共用一个")
                                 .arg(q(production::Ledger::FILE_NAME)));

    auto* checks = new QWidget(c);
    auto* h = new QHBoxLayout(checks);
    h->setContentsMargins(0, 6, 0, 0);
    h->setSpacing(14);
    for (const auto& [k, text] : {std::pair{key::lock_after, "完成后设置读保护"},
                                  std::pair{key::allow_repeat, "允许重复 UID"}}) {
        auto* box = new QCheckBox(text, checks);
        box->setObjectName(q(k.name()));
        bind(fields_[k], box);
        h->addWidget(box);
    }
    h->addStretch(1);
    c->layout()->addWidget(checks);
    return card;
}

QWidget* ProductionPanel::build_station() {
    auto* card = new QFrame(this);
    card->setObjectName("card");
    auto* outer = new QVBoxLayout(card);
    outer->setContentsMargins(12, 10, 12, 10);
    outer->setSpacing(8);

    auto* top = new QHBoxLayout;
    top->setSpacing(12);
    auto* state_box = new QVBoxLayout;
    state_box->setSpacing(2);
    state_ = label({}, card);
    state_->setObjectName("lbl_prod_state");
    state_->setFont(sized(TITLE_FONT(), 44));
    state_->setAlignment(Qt::AlignCenter);
    state_->setMinimumSize(220, 76);
    state_box->addWidget(state_);
    detail_ = label({}, card, "muted");
    detail_->setObjectName("lbl_prod_detail");
    detail_->setAlignment(Qt::AlignCenter);
    // A refusal's reason or a probe's hint is a sentence: it wraps rather than widening the
    // panel.
    detail_->setWordWrap(true);
    state_box->addWidget(detail_);
    // What the next board gets, where the operator looks before placing it.
    next_serial_ = label({}, card);
    next_serial_->setObjectName("lbl_prod_next");
    next_serial_->setFont(BOLD());
    next_serial_->setAlignment(Qt::AlignCenter);
    state_box->addWidget(next_serial_);
    top->addLayout(state_box, 1);

    auto* numbers = new QVBoxLayout;
    numbers->setSpacing(4);
    auto* counts = new QHBoxLayout;
    counts->setSpacing(16);
    for (auto [l, name] :
         {std::pair{&passed_, "lbl_prod_passed"}, std::pair{&failed_, "lbl_prod_failed"},
          std::pair{&total_, "lbl_prod_total"}}) {
        *l = label({}, card);
        (*l)->setObjectName(name);
        (*l)->setFont(sized(BOLD(), 20));
        counts->addWidget(*l);
    }
    counts->addStretch(1);
    numbers->addLayout(counts);
    session_label_ = label({}, card, "muted");
    session_label_->setObjectName("lbl_prod_session");
    numbers->addWidget(session_label_);
    ledger_tally_ = label({}, card, "muted");
    ledger_tally_->setObjectName("lbl_prod_ledger");
    numbers->addWidget(ledger_tally_);
    // The last board on one line: its unique id and its number.
    auto* last = new QHBoxLayout;
    last->setSpacing(12);
    for (auto [l, name] : {std::pair{&last_uid_, "lbl_prod_last_uid"},
                           std::pair{&last_serial_, "lbl_prod_last_serial"}}) {
        *l = label({}, card);
        (*l)->setObjectName(name);
        (*l)->setFont(MONO());
        (*l)->setTextInteractionFlags(Qt::TextSelectableByMouse);
        last->addWidget(*l);
    }
    last->addStretch(1);
    numbers->addLayout(last);
    numbers->addStretch(1);
    top->addLayout(numbers, 1);

    auto* buttons = new QVBoxLayout;
    buttons->setSpacing(6);
    start_ = button("开始", card, "btn_prod_start", 96, 34);
    stop_ = button("停止", card, "btn_prod_stop", 96, 34);
    connect(start_, &QPushButton::clicked, this, guarded("on_start", [this] { on_start(); }));
    connect(stop_, &QPushButton::clicked, this, [this] { Q_EMIT stop_requested(); });
    buttons->addWidget(start_);
    buttons->addWidget(stop_);
    buttons->addStretch(1);
    top->addLayout(buttons);
    outer->addLayout(top);

    table_ = new QTableWidget(0, COLUMNS, card);
    table_->setObjectName("tbl_boards");
    table_->setHorizontalHeaderLabels({"#", "时间", "UID", "序列号", "结果", "原因", "用时 (s)"});
    table_->verticalHeader()->setVisible(false);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setAlternatingRowColors(true);
    table_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    table_->horizontalHeader()->setSectionResizeMode(CAUSE, QHeaderView::Stretch);
    table_->verticalHeader()->setDefaultSectionSize(22);
    table_->setMinimumHeight(150);
    outer->addWidget(table_, 1);
    return card;
}

void ProductionPanel::browse_image() {
    Field& image = fields_[key::production_image];
    if (const auto path = host_.open_file(this, "选择量产固件",
                                          {{"固件文件", "*.bin *.hex *.elf"}, {"所有文件", "*.*"}},
                                          host_.start_dir_for(image.text()))) {
        host_.remember_choice(*path);
        image.set_text(*path);
    }
}

void ProductionPanel::browse_log() {
    Field& log = fields_[key::production_log];
    const QString current = log.text().trimmed();
    const QString initial =
        current.isEmpty() ? q(path_text(production::default_log_path())) : current;
    // The log is appended to, never replaced: choosing an existing one goes on with it.
    if (const auto path = host_.save_file(this, "选择量产日志 (追加写入)", ".csv", initial,
                                          {{"CSV 文件", "*.csv"}, {"所有文件", "*.*"}})) {
        host_.remember_choice(*path);
        log.set_text(*path);
    }
}

void ProductionPanel::browse_ledger() {
    Field& ledger = fields_[key::production_ledger];
    const QString current = ledger.text().trimmed();
    // The ledger is shared and kept, never replaced: choosing an existing one goes on with it.
    if (const auto path =
            host_.save_file(this, "选择生产台账 (共用, 不覆盖)", ".db",
                            current.isEmpty() ? q(production::Ledger::FILE_NAME) : current,
                            {{"生产台账", "*.db"}, {"所有文件", "*.*"}})) {
        host_.remember_choice(*path);
        ledger.set_text(*path);
    }
}

std::pair<QString, QString> ProductionPanel::setup_problem() const {
    const std::string image = trim(fields_[key::production_image].utf8());
    if (image.empty())
        return {"缺少固件", "请先选择量产固件文件。"};
    if (!is_file_utf8(image))
        return {"缺少固件", QString("量产固件文件不存在: %1").arg(q(image))};
    const std::string base = trim(fields_[key::production_base].utf8());
    if (!fw_image::parse_int(base))
        return {"参数错误", QString("基地址无效: %1").arg(q(base))};
    const std::string serial = trim(fields_[key::serial_start].utf8());
    if (!serial.empty()) {
        try {
            const production::SerialStart start = production::parse_serial_start(serial);
            const production::RecordFormat format =
                production::parse_record_format(trim(fields_[key::serial_format].utf8()));
            production::check_fits(start.start, format);
        } catch (const ArgumentError& e) {
            return {"参数错误", q(e.what())};
        }
        const std::string at = trim(fields_[key::serial_at].utf8());
        if (!fw_image::parse_int(at))
            return {"参数错误", QString("序列号记录地址无效: %1").arg(q(at))};
    }
    const std::string log = trim(fields_[key::production_log].utf8());
    if (!log.empty()) {
        const fs::path folder = u8path(log).parent_path();
        if (!folder.empty() && !is_dir(folder))
            return {"参数错误",
                    QString("日志文件所在的文件夹不存在: %1").arg(q(path_text(folder)))};
    }
    const std::string ledger = trim(fields_[key::production_ledger].utf8());
    if (!ledger.empty()) {
        const fs::path folder = u8path(ledger).parent_path();
        if (!folder.empty() && !is_dir(folder))
            return {"参数错误",
                    QString("生产台账所在的文件夹不存在: %1").arg(q(path_text(folder)))};
    }
    return {};
}

void ProductionPanel::on_start() {
    if (running_)
        return;
    if (const auto [title, message] = setup_problem(); !title.isEmpty()) {
        host_.show_error(this, title, message);
        return;
    }
    Q_EMIT start_requested();
}

void ProductionPanel::set_running(bool running) {
    if (running && !running_) {
        tally_ = {};
        last_verdict_.clear();
        table_->setRowCount(0);
        last_uid_->clear();
        last_serial_->clear();
        show_tally();
    }
    running_ = running;
    settings_->setEnabled(!running);
    start_->setEnabled(!running);
    stop_->setEnabled(running);
    if (!running)
        show_ledger();
    Q_EMIT running_changed(running);
}

void ProductionPanel::show_state(const QString& text, const char* state, const QString& detail) {
    state_->setText(text);
    restyle(state_, "state", state);
    detail_->setText(detail);
}

void ProductionPanel::show_tally() {
    passed_->setText(QString("通过 %1").arg(tally_.passed));
    failed_->setText(QString("失败 %1").arg(tally_.failed));
    total_->setText(QString("合计 %1").arg(tally_.total()));
    session_label_->setText("本窗口累计: " + tally_words(session_.passed, session_.failed,
                                                         session_.total(), session_.stopped));
}

void ProductionPanel::show_ledger() {
    const auto [next, tally] = ledger_texts(fields_);
    next_serial_->setText(next);
    ledger_tally_->setText(tally);
}

QString ProductionPanel::run_summary() const {
    return tally_words(tally_.passed, tally_.failed, tally_.total(), tally_.stopped);
}

void ProductionPanel::show_probe_lost(bool lost, const QString& detail) {
    if (lost)
        show_state("烧录器断开", "fail", detail);
    else
        show_waiting();
}

void ProductionPanel::show_refused(const QString& reason) {
    show_state("未能开始", "fail", reason);
}

void ProductionPanel::show_waiting() {
    show_state("等待芯片", "waiting",
               last_verdict_.isEmpty() ? QString() : QString("上一块: %1").arg(last_verdict_));
}

void ProductionPanel::show_board_started(int index, const QString& unique_id) {
    show_state("烧录中", "busy", QString("第 %1 块").arg(index));
    last_uid_->setText(QString("UID: %1").arg(unique_id));
    last_serial_->clear();
}

void ProductionPanel::show_board_result(const BoardRow& row) {
    tally_.add(row);
    session_.add(row);
    show_tally();
    const QString verdict = verdict_of(row);
    last_verdict_ = QString("%1 #%2").arg(verdict).arg(row.index);
    const QString why = row.cause_label.isEmpty() ? row.cause_id : row.cause_label;
    if (row.stopped())
        show_state(verdict, "stopped",
                   QString("第 %1 块  烧录被停止, 未完成: 请重新烧录这一块").arg(row.index));
    else
        show_state(verdict, row.passed ? "pass" : "fail",
                   row.passed ? QString("第 %1 块  %2 s").arg(row.index).arg(row.seconds, 0, 'f', 1)
                              : QString("第 %1 块  %2").arg(row.index).arg(why));
    last_uid_->setText(QString("UID: %1").arg(row.unique_id));
    last_serial_->setText(row.serial.isEmpty() ? QString() : QString("序列号: %1").arg(row.serial));
    add_table_row(row);
    show_ledger();
}

void ProductionPanel::add_table_row(const BoardRow& row) {
    table_->insertRow(0);
    const QString why = row.cause_label.isEmpty() ? row.cause_id : row.cause_label;
    const QString cells[COLUMNS] = {QString::number(row.index),
                                    row.time,
                                    row.unique_id,
                                    row.serial,
                                    verdict_of(row),
                                    why,
                                    QString::number(row.seconds, 'f', 1)};
    for (int column = 0; column < COLUMNS; ++column) {
        auto* item = new QTableWidgetItem(cells[column]);
        if (column == CAUSE && !row.cause_id.isEmpty())
            item->setToolTip(row.cause_id);
        if (column == NUMBER || column == SECONDS)
            item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        if (column == RESULT)
            item->setFont(BOLD());
        table_->setItem(0, column, item);
    }
    if (table_->rowCount() > MAX_ROWS)
        table_->setRowCount(MAX_ROWS);
}

void ProductionPanel::show_finished(const QString& summary) {
    show_state("已停止", "stopped", summary);
}

} // namespace corvane::app_gui
