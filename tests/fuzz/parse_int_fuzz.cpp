// libFuzzer target: the numeric text grammar.
#include "fw_image/fw_image.hpp"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto value = corvane::fw_image::parse_int(text);
    // A number it accepts reads back the same from its plain decimal form.
    if (value && corvane::fw_image::parse_int(std::to_string(*value)) != value)
        std::abort();
    return 0;
}
