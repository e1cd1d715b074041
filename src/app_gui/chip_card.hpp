#pragma once

#include <QFrame>
#include <QString>
#include <QTime>

#include <array>
#include <cstdint>
#include <optional>

class QLabel;

namespace corvane::engine {
struct OperationResult;
} // namespace corvane::engine

namespace corvane::app_gui {

// What a run told about the chip on the probe; a value the run did not learn stays unknown.
struct ChipFacts {
    std::optional<std::uint32_t> device_id;
    std::optional<std::int64_t> flash_size; // bytes
    std::optional<bool> read_protected;
    std::optional<std::array<std::uint32_t, 3>> unique_id;
    bool wrong_chip = false; // answered, but is no GD32E23x
};

// The chip as the last operation that learned anything about it found it: model, device id,
// flash, read protection, unique id, its state and when that was learned. After read protection
// was changed, a banner asks for the power cycle until the next detect.
class ChipCard : public QFrame {
    Q_OBJECT

public:
    enum class State { unknown, found, protected_on, power_cycle };

    explicit ChipCard(QWidget* parent = nullptr);

    // A device operation has ended; what it learned replaces what the card showed, the rest of
    // what was known about the same chip stays.
    void learn(const engine::OperationResult& result, const QTime& when);

    State state() const { return state_; }
    static QString state_text(State state);

private:
    void show_facts(const ChipFacts& facts);
    void set_state(State state, const QString& by, const QTime& when);
    void show_banner(bool on);

    State state_ = State::unknown;
    ChipFacts known_;
    QLabel* state_label_ = nullptr;
    QLabel* learned_ = nullptr;
    QLabel* model_ = nullptr;
    QLabel* device_id_ = nullptr;
    QLabel* flash_ = nullptr;
    QLabel* protection_ = nullptr;
    QLabel* unique_id_ = nullptr;
    QLabel* banner_ = nullptr;
};

} // namespace corvane::app_gui
