#include "options.hpp"

#include "flash_array.hpp"

#include <charconv>
#include <cstdio>
#include <stdexcept>
#include <string_view>

namespace corvane::gd32sim {
namespace {

std::uint16_t parse_port(std::string_view option, std::string_view text) {
    return static_cast<std::uint16_t>(parse_number(option, text, 0xFFFF));
}

UniqueId parse_uid(std::string_view option, std::string_view text) {
    const std::optional<UniqueId> id = parse_unique_id(text);
    if (!id) {
        throw std::invalid_argument(std::string(option) + ": 24 hex digits, not " +
                                    std::string(text));
    }
    return *id;
}

std::uint32_t parse_flash_bytes(std::string_view option, std::string_view text) {
    const auto kib = parse_number(option, text, 64);
    if (kib != 16 && kib != 32 && kib != 64) {
        throw std::invalid_argument(std::string(option) + ": 16, 32 or 64, not " +
                                    std::string(text));
    }
    return static_cast<std::uint32_t>(kib * 1024);
}

Adapter parse_adapter(std::string_view option, std::string_view text) {
    if (text == "remote_bitbang") {
        return Adapter::RemoteBitbang;
    }
    if (text == "cmsis-dap-tcp") {
        return Adapter::CmsisDapTcp;
    }
    throw std::invalid_argument(std::string(option) + ": remote_bitbang or cmsis-dap-tcp, not " +
                                std::string(text));
}

void check_fault_addresses(const ChipOptions& chip) {
    for (const std::uint32_t address : chip.stuck_flash_half_words) {
        if (address < FlashArray::base_address ||
            address - FlashArray::base_address >= chip.flash_bytes) {
            char text[16];
            std::snprintf(text, sizeof text, "0x%08x", address);
            throw std::invalid_argument(std::string("--fault-addr: address outside flash: ") +
                                        text);
        }
    }
}

// Accepts both "--name value" and "--name=value".
class ArgumentCursor {
public:
    explicit ArgumentCursor(std::span<const char* const> args) : args_(args) {}

    bool done() const { return index_ >= args_.size(); }

    std::string_view next_option() {
        std::string_view arg = args_[index_++];
        has_inline_value_ = false;
        if (const auto equals = arg.find('='); arg.starts_with("--") && equals != arg.npos) {
            has_inline_value_ = true;
            inline_value_ = arg.substr(equals + 1);
            arg = arg.substr(0, equals);
        }
        return arg;
    }

    std::string_view value_for(std::string_view option) {
        if (has_inline_value_) {
            return inline_value_;
        }
        if (done()) {
            throw std::invalid_argument(std::string(option) + " needs a value");
        }
        return args_[index_++];
    }

private:
    std::span<const char* const> args_;
    std::size_t index_ = 0;
    bool has_inline_value_ = false;
    std::string_view inline_value_;
};

} // namespace

std::uint64_t parse_number(std::string_view option, std::string_view text, std::uint64_t max) {
    int base = 10;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        text.remove_prefix(2);
        base = 16;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value > max) {
        throw std::invalid_argument(std::string(option) +
                                    ": not a number in range: " + std::string(text));
    }
    return value;
}

Options parse_options(std::span<const char* const> args) {
    Options options;
    ChipOptions& chip = options.simulator.chip;
    ArgumentCursor cursor(args);
    while (!cursor.done()) {
        const std::string_view option = cursor.next_option();
        if (option == "--port") {
            options.port = parse_port(option, cursor.value_for(option));
        } else if (option == "--control-port") {
            options.control_port = parse_port(option, cursor.value_for(option));
        } else if (option == "--uid") {
            chip.unique_id = parse_uid(option, cursor.value_for(option));
        } else if (option == "--adapter") {
            options.simulator.adapter = parse_adapter(option, cursor.value_for(option));
        } else if (option == "--flash-file") {
            chip.flash_file = std::string(cursor.value_for(option));
        } else if (option == "--flash-kib") {
            chip.flash_bytes = parse_flash_bytes(option, cursor.value_for(option));
        } else if (option == "--device-id") {
            chip.device_id = static_cast<std::uint32_t>(
                parse_number(option, cursor.value_for(option), 0xFFFF'FFFF));
        } else if (option == "--jtag-idcode") {
            chip.jtag_idcode = static_cast<std::uint32_t>(
                parse_number(option, cursor.value_for(option), 0xFFFF'FFFF));
        } else if (option == "--read-protected") {
            chip.read_protected = true;
        } else if (option == "--no-target") {
            options.simulator.target_connected = false;
        } else if (option == "--fault-addr") {
            const auto address = static_cast<std::uint32_t>(
                parse_number(option, cursor.value_for(option), 0xFFFF'FFFF));
            chip.stuck_flash_half_words.insert(address & ~1u);
        } else if (option == "--option-file") {
            chip.option_file = std::string(cursor.value_for(option));
        } else if (option == "--takes-debug-pins") {
            chip.takes_debug_pins = true;
        } else if (option == "--trace") {
            chip.trace_bus = true;
        } else if (option == "--help" || option == "-h") {
            options.show_help = true;
        } else {
            throw std::invalid_argument("unknown option: " + std::string(option));
        }
    }
    if (chip.flash_file.empty() && !options.show_help) {
        throw std::invalid_argument("--flash-file is required");
    }
    check_fault_addresses(chip);
    return options;
}

std::string usage(const std::string& program) {
    return "usage: " + program +
           " --flash-file PATH [--port N] [--control-port N] [--adapter NAME] [--flash-kib N]\n"
           "       [--read-protected] [--device-id ID] [--jtag-idcode ID] [--uid HEX24]\n"
           "       [--no-target] [--fault-addr ADDR]... [--option-file PATH]\n"
           "       [--takes-debug-pins] [--trace]\n"
           "\n"
           "Simulates a GD32E230 for OpenOCD, reached through its remote_bitbang JTAG adapter or\n"
           "as a CMSIS-DAP probe over TCP (SWD). Listens on 127.0.0.1, prints \"port N\" as the\n"
           "first line of stdout and serves one connection after another until SIGTERM or\n"
           "SIGINT.\n"
           "With --control-port, \"control-port N\" follows as the second line.\n"
           "\n"
           "  --flash-file PATH  flash contents, kept between connections; created erased\n"
           "  --port N           TCP port, 0 (the default) picks a free one\n"
           "  --control-port N   also listen for control commands (detach, attach, counters,\n"
           "                     reset-counters) on this port; 0 picks a free one\n"
           "  --adapter NAME     remote_bitbang (the default) or cmsis-dap-tcp\n"
           "  --flash-kib N      flash size: 16, 32 or 64 (the default) KiB\n"
           "  --read-protected   start with read protection set in the option bytes\n"
           "  --device-id ID     the device id register's value (default 0x19090410)\n"
           "  --jtag-idcode ID   what the JTAG TAP answers to IDCODE (default 0x0BF11477)\n"
           "  --uid HEX24        the unique id at 0x1FFFF7AC: three words, lowest address first\n"
           "                     (default 32334447303245324d495330)\n"
           "  --no-target        the adapter works but no chip answers it\n"
           "  --fault-addr ADDR  the flash half-word at ADDR ignores programming; repeatable\n"
           "  --option-file PATH the option bytes, kept between runs as through a power cycle\n"
           "  --takes-debug-pins the firmware takes the debug pins once it runs: the debug port\n"
           "                     answers only under reset or while the core is halted\n"
           "  --trace            log every bus access to stderr\n";
}

} // namespace corvane::gd32sim
