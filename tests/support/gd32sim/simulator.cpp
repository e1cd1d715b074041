#include "simulator.hpp"

#include "bitbang_session.hpp"
#include "cmsis_dap_session.hpp"

namespace corvane::gd32sim {

std::unique_ptr<Session> Simulator::open_session() {
    if (adapter_ == Adapter::CmsisDapTcp) {
        return std::make_unique<CmsisDapSession>(sw_dp_, chip_, target_connected_);
    }
    return std::make_unique<BitbangSession>(tap_, chip_, target_connected_);
}

} // namespace corvane::gd32sim
