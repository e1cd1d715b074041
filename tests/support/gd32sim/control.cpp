#include "control.hpp"

#include "options.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace corvane::gd32sim {
namespace {

constexpr std::string_view flash_key = "flash=";

// The next space-separated word of `rest`, removed from it.
std::string_view next_word(std::string_view& rest) {
    const auto start = rest.find_first_not_of(' ');
    rest.remove_prefix(start == rest.npos ? rest.size() : start);
    const auto end = std::min(rest.find(' '), rest.size());
    const std::string_view word = rest.substr(0, end);
    rest.remove_prefix(end);
    return word;
}

// "attach" with its words; flash= comes last and takes the rest of the line, so a path may
// hold spaces.
ChipOptions parse_board(const Simulator& simulator, std::string_view rest) {
    ChipOptions chip = simulator.board_defaults();
    for (std::string_view word = next_word(rest); !word.empty(); word = next_word(rest)) {
        if (word.starts_with(flash_key)) {
            chip.flash_file = std::string(word.substr(flash_key.size())) + std::string(rest);
            rest = {};
        } else if (word == "read-protected") {
            chip.read_protected = true;
        } else if (word.starts_with("uid=")) {
            const std::optional<UniqueId> id = parse_unique_id(word.substr(4));
            if (!id) {
                throw std::invalid_argument("uid: 24 hex digits, not " +
                                            std::string(word.substr(4)));
            }
            chip.unique_id = *id;
        } else if (word.starts_with("device-id=")) {
            chip.device_id =
                static_cast<std::uint32_t>(parse_number("device-id", word.substr(10), 0xFFFF'FFFF));
        } else {
            throw std::invalid_argument("attach: unknown word " + std::string(word));
        }
    }
    if (chip.flash_file.empty()) {
        throw std::invalid_argument("attach: flash=PATH is required");
    }
    return chip;
}

std::string format_counters(const FlashCounters& counters) {
    return "page_erases=" + std::to_string(counters.page_erases) +
           " mass_erases=" + std::to_string(counters.mass_erases) +
           " half_words=" + std::to_string(counters.half_words) +
           " option_erases=" + std::to_string(counters.option_erases);
}

std::string execute(Simulator& simulator, std::string_view line) {
    std::string_view rest = line;
    const std::string_view command = next_word(rest);
    if (command == "attach") {
        simulator.attach(parse_board(simulator, rest));
        return "ok";
    }
    if (!next_word(rest).empty()) {
        throw std::invalid_argument(std::string(command) + " takes no arguments");
    }
    if (command == "detach") {
        simulator.detach();
        return "ok";
    }
    if (command == "counters") {
        return format_counters(simulator.counters());
    }
    if (command == "reset-counters") {
        simulator.reset_counters();
        return "ok";
    }
    throw std::invalid_argument("unknown command: " + std::string(command));
}

} // namespace

std::string run_control_command(Simulator& simulator, std::string_view line) {
    if (line.ends_with('\r')) {
        line.remove_suffix(1);
    }
    try {
        return execute(simulator, line);
    } catch (const std::exception& error) {
        return std::string("error ") + error.what();
    }
}

} // namespace corvane::gd32sim
