#pragma once

// The words Corvane reports a run in, shared by the command line, the window's run log and the
// station's lines: each text is spelled here once, so the front ends cannot drift apart.
#include "common/cause.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::production {
struct BoardReport;
}

namespace corvane::report {

// "原因: 芯片型号不符 (wrong_chip)".
std::string cause_line(Cause cause);

// An operation's end: "[完成] 烧录固件", "[失败] 烧录固件 (退出码 1)"; one with no exit status
// (a transfer over a serial port) "[失败] what".
std::string done_line(std::string_view title);
std::string failed_line(std::string_view title, int status);
std::string failed_line(std::string_view what);

// A board's verdict: "[PASS #3] UID … SN 1002  6.3 s", "[FAIL #3] UID … SN 1002" (its cause
// follows, on the same line or the next, as the front end lays it out).
std::string board_verdict(const production::BoardReport& board);
// "通过 3, 失败 1, 合计 4".
std::string tally_line(std::int64_t passed, std::int64_t failed, std::int64_t total);
// A number a killed run took: it may be on a board, so it is never given again.
std::string burned_serial_line(std::uint64_t number);
// The probe failed between boards (its cause) or works again (Cause::none).
std::string probe_trouble_line(Cause cause);

} // namespace corvane::report
