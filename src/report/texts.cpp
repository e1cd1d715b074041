#include "report/texts.hpp"

#include "production/production_log.hpp"
#include "production/station.hpp"

#include <fmt/format.h>

namespace corvane::report {

std::string cause_line(Cause cause) {
    const CauseInfo& info = cause_info(cause);
    return fmt::format("原因: {} ({})", info.label, info.id);
}

std::string done_line(std::string_view title) {
    return fmt::format("[完成] {}", title);
}

std::string failed_line(std::string_view title, int status) {
    return fmt::format("[失败] {} (退出码 {})", title, status);
}

std::string failed_line(std::string_view what) {
    return fmt::format("[失败] {}", what);
}

std::string board_verdict(const production::BoardReport& board) {
    const std::string uid = production::unique_id_text(board.record.unique_id);
    const std::string serial = board.serial_text.empty() ? "" : " SN " + board.serial_text;
    if (board.passed())
        return fmt::format("[PASS #{}] UID {}{}  {:.1f} s", board.index, uid, serial,
                           board.seconds);
    return fmt::format("[FAIL #{}] UID {}{}", board.index, uid, serial);
}

std::string tally_line(std::int64_t passed, std::int64_t failed, std::int64_t total) {
    return fmt::format("通过 {}, 失败 {}, 合计 {}", passed, failed, total);
}

std::string burned_serial_line(std::uint64_t number) {
    return fmt::format("序列号 {} 已被上次中断的运行取用 (可能已写入芯片): 已记为 FAIL, 不再使用",
                       number);
}

std::string probe_trouble_line(Cause cause) {
    if (cause == Cause::none)
        return "烧录器已恢复, 等待芯片…";
    return "烧录器出错, 仍在等待: " + cause_line(cause);
}

} // namespace corvane::report
