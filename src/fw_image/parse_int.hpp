#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::fw_image {

// Reads the numeric text users type for addresses, sizes and bytes: decimal with an optional
// sign, or 0x hexadecimal; an optional k or m multiplier; single underscores between digits.
// Anything else, including a value that does not fit 64 bits, is no value.
std::optional<std::int64_t> parse_int(std::string_view text);

} // namespace corvane::fw_image
