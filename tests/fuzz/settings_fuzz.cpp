// libFuzzer target: the settings loader on a file's bytes.
#include "config/config.hpp"

#include <cstdlib>

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto stored =
        config::parse_settings(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!stored)
        return 0;
    if (!stored->is_object())
        std::abort();
    // Whatever was loaded, the window can show every value and save the record.
    config::Settings record = config::DEFAULTS();
    for (const auto& [key, value] : config::DEFAULTS().items())
        if (stored->contains(key))
            record[key] = (*stored)[key];
    for (const auto& [key, value] : record.items())
        (void)config::value_text(value);
    if (!nlohmann::json::accept(config::format_settings(record)))
        std::abort();
    return 0;
}
