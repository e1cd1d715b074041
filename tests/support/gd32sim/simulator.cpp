#include "simulator.hpp"

#include "bitbang_session.hpp"
#include "cmsis_dap_session.hpp"

namespace corvane::gd32sim {

Simulator::Simulator(const SimulatorOptions& options) : adapter_(options.adapter) {
    defaults_.flash_bytes = options.chip.flash_bytes;
    defaults_.trace_bus = options.chip.trace_bus;
    if (options.target_connected) {
        attach(options.chip);
    }
}

std::unique_ptr<Session> Simulator::open_session() {
    if (adapter_ == Adapter::CmsisDapTcp) {
        return std::make_unique<CmsisDapSession>(cable_);
    }
    return std::make_unique<BitbangSession>(cable_);
}

void Simulator::begin_session() {
    if (Board* board = cable_.board()) {
        board->chip.begin_session();
    }
}

void Simulator::end_session() {
    if (Board* board = cable_.board()) {
        board->chip.end_session();
    }
}

void Simulator::detach() {
    end_session();
    cable_.unplug();
}

void Simulator::attach(const ChipOptions& chip) {
    // The outgoing board is saved before the new one loads, so plugging the same board back in
    // finds its flash as it left it. If the new one cannot be made, the cable stays empty.
    detach();
    cable_.plug(std::make_unique<Board>(chip, counters_));
}

ChipOptions Simulator::board_defaults() const {
    return defaults_;
}

} // namespace corvane::gd32sim
