#include "app_gui/chip_card.hpp"

#include "app_gui/theme.hpp"
#include "app_gui/widget_helpers.hpp"
#include "engine/operations.hpp"
#include "engine/run.hpp"
#include "fw_image/chip.hpp"
#include "openocd_runner/commands.hpp"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QStyle>
#include <QVBoxLayout>

namespace corvane::app_gui {

namespace ocd = openocd_runner;
using ocd::Operation;

namespace {

constexpr const char* UNKNOWN = "—";

void restyle(QWidget* w, const char* property, const QVariant& value) {
    w->setProperty(property, value);
    w->style()->unpolish(w);
    w->style()->polish(w);
}

QString size_text(std::int64_t bytes) {
    return bytes % 1024 == 0 ? QString("%1 KiB").arg(bytes / 1024) : QString("%1 B").arg(bytes);
}

// The parts share one device id; the flash tells them apart, as far as it can.
QString model_of(const ChipFacts& f) {
    if (f.wrong_chip)
        return "不是 GD32E23x";
    if (!f.device_id)
        return UNKNOWN;
    QStringList models;
    if (f.flash_size)
        for (const auto& chip : fw_image::CHIP_PROFILES)
            if (chip.flash == *f.flash_size)
                models << q(chip.model);
    return models.isEmpty() ? QString("GD32E23x") : models.join(" / ");
}

ChipFacts facts_of(const engine::OperationResult& r) {
    const ocd::RunFacts& f = r.facts;
    ChipFacts out{f.device_id, f.flash_size, f.read_protected, f.unique_id,
                  f.wrong_chip || r.verdict.cause == Cause::wrong_chip};
    // A protected chip refuses the flash; one that let it be read or written is not protected.
    if (r.verdict.cause == Cause::read_protected)
        out.read_protected = true;
    return out;
}

bool learned_anything(const ChipFacts& f) {
    return f.device_id || f.flash_size || f.read_protected || f.unique_id || f.wrong_chip;
}

// What a run learned over what was known: the values it did not learn stay, unless it met
// another chip.
ChipFacts merged(const ChipFacts& known, const ChipFacts& learned) {
    if (learned.device_id && known.device_id && *learned.device_id != *known.device_id)
        return learned;
    ChipFacts out = known;
    const auto take = [](auto& to, const auto& from) {
        if (from)
            to = from;
    };
    take(out.device_id, learned.device_id);
    take(out.flash_size, learned.flash_size);
    take(out.read_protected, learned.read_protected);
    take(out.unique_id, learned.unique_id);
    out.wrong_chip = learned.wrong_chip || (known.wrong_chip && !learned.device_id);
    return out;
}

} // namespace

ChipCard::ChipCard(QWidget* parent) : QFrame(parent) {
    setObjectName("card");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(12, 8, 12, 10);
    outer->setSpacing(4);
    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    QLabel* title = label("芯片", this);
    title->setFont(BOLD());
    header->addWidget(title);
    state_label_ = label({}, this);
    state_label_->setObjectName("lbl_chip_state");
    header->addWidget(state_label_);
    header->addStretch(1);
    learned_ = label({}, this, "muted");
    learned_->setObjectName("lbl_chip_learned");
    header->addWidget(learned_);
    outer->addLayout(header);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(2);
    const struct {
        const char* caption;
        QLabel** value;
        const char* name;
        int row, column;
    } rows[] = {{"型号", &model_, "lbl_chip_model", 0, 0},
                {"设备 ID", &device_id_, "lbl_chip_device_id", 0, 2},
                {"Flash", &flash_, "lbl_chip_flash", 1, 0},
                {"读保护", &protection_, "lbl_chip_protection", 1, 2},
                {"UID", &unique_id_, "lbl_chip_uid", 2, 0}};
    for (const auto& r : rows) {
        grid->addWidget(label(r.caption, this, "muted"), r.row, r.column);
        *r.value = label(UNKNOWN, this);
        (*r.value)->setObjectName(r.name);
        (*r.value)->setTextInteractionFlags(Qt::TextSelectableByMouse);
        const bool whole_row = r.value == &unique_id_;
        grid->addWidget(*r.value, r.row, r.column + 1, 1, whole_row ? 3 : 1);
    }
    unique_id_->setFont(MONO());
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(3, 1);
    outer->addLayout(grid);

    banner_ = label(q(ocd::POWER_CYCLE_NOTE), this);
    banner_->setObjectName("lbl_chip_banner");
    banner_->setWordWrap(true);
    banner_->setVisible(false);
    outer->addWidget(banner_);
    outer->addStretch(1);
    set_state(State::unknown, {}, {});
}

QString ChipCard::state_text(State state) {
    switch (state) {
    case State::unknown:
        return "未知";
    case State::found:
        return "已找到";
    case State::protected_on:
        return "读保护";
    case State::power_cycle:
        return "需断电重启";
    }
    return {};
}

void ChipCard::learn(const engine::OperationResult& result, const QTime& when) {
    const QString by = q(engine::operation_row(result.operation).title);
    const ChipFacts facts = merged(known_, facts_of(result));
    const bool protection_changed = result.ok() && !result.success_note.empty();
    if (result.operation == Operation::detect)
        show_banner(false);
    if (protection_changed) {
        // What the chip holds now takes effect only at its next power-up.
        ChipFacts after = facts;
        after.read_protected = result.operation == Operation::lock;
        show_facts(after);
        show_banner(true);
        set_state(State::power_cycle, by, when);
        return;
    }
    if (!learned_anything(facts_of(result)))
        return;
    show_facts(facts);
    if (banner_->isVisible())
        set_state(State::power_cycle, by, when);
    else
        set_state(facts.read_protected.value_or(false) ? State::protected_on : State::found, by,
                  when);
}

void ChipCard::show_facts(const ChipFacts& f) {
    known_ = f;
    model_->setText(model_of(f));
    device_id_->setText(f.device_id ? QString::asprintf("0x%08X", *f.device_id) : QString(UNKNOWN));
    flash_->setText(f.flash_size ? size_text(*f.flash_size) : QString(UNKNOWN));
    protection_->setText(!f.read_protected ? QString(UNKNOWN) : *f.read_protected ? "开" : "关");
    restyle(protection_, "failed", f.read_protected.value_or(false));
    // As the production log writes it: the word at the lowest address first.
    unique_id_->setText(f.unique_id ? QString::asprintf("%08X%08X%08X", (*f.unique_id)[0],
                                                        (*f.unique_id)[1], (*f.unique_id)[2])
                                    : QString(UNKNOWN));
}

void ChipCard::set_state(State state, const QString& by, const QTime& when) {
    state_ = state;
    state_label_->setText(state_text(state));
    const char* names[] = {"unknown", "found", "protected", "power_cycle"};
    restyle(state_label_, "chip_state", names[static_cast<int>(state)]);
    learned_->setText(by.isEmpty() ? QString("尚无操作")
                                   : QString("%1 · %2").arg(when.toString("HH:mm:ss"), by));
}

void ChipCard::show_banner(bool on) {
    banner_->setVisible(on);
}

} // namespace corvane::app_gui
