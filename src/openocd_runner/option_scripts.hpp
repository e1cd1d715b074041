#pragma once

#include "fw_image/option_bytes.hpp"
#include "openocd_runner/commands.hpp"

#include <string_view>

namespace corvane::openocd_runner {

// Shows the option bytes (an OPTION_BYTES_LINE), the core left as it was. With changes, on a chip
// without read protection, it then halts the core, erases the option bytes and programs all six
// again in one go, each with its complement: the changed values, and every other byte (the
// protection included) as it was read. It prints the bytes read back, fails when they differ
// from what was written, and lets the chip run again. Only numbers reach the script.
Script script_option_bytes(const fw_image::OptionChanges& changes = {});

// Said after option bytes were written: the chip loads them when it powers up.
inline constexpr std::string_view OPTION_BYTES_NOTE =
    "选项字节已写入, 芯片断电再上电后生效: 请给芯片断电, 再重新上电。";

// The script's failure when the bytes read back are not the ones written.
inline constexpr std::string_view OPTION_BYTES_DIFFER = "option bytes read back differ";

} // namespace corvane::openocd_runner
