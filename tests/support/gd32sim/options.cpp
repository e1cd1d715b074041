#include "options.hpp"

#include "flash_array.hpp"

#include <charconv>
#include <stdexcept>
#include <string_view>

namespace corvane::gd32sim {
namespace {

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

std::uint32_t parse_fault_address(std::string_view option, std::string_view text) {
    const auto address = static_cast<std::uint32_t>(parse_number(option, text, 0xFFFF'FFFF));
    if (!FlashArray::contains(address)) {
        throw std::invalid_argument(std::string(option) +
                                    ": address outside flash: " + std::string(text));
    }
    return address & ~1u;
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

Options parse_options(std::span<const char* const> args) {
    Options options;
    ArgumentCursor cursor(args);
    while (!cursor.done()) {
        const std::string_view option = cursor.next_option();
        if (option == "--port") {
            options.port =
                static_cast<std::uint16_t>(parse_number(option, cursor.value_for(option), 0xFFFF));
        } else if (option == "--flash-file") {
            options.flash_file = std::string(cursor.value_for(option));
        } else if (option == "--fault-addr") {
            options.fault_addresses.insert(parse_fault_address(option, cursor.value_for(option)));
        } else if (option == "--trace") {
            options.trace_bus = true;
        } else if (option == "--help" || option == "-h") {
            options.show_help = true;
        } else {
            throw std::invalid_argument("unknown option: " + std::string(option));
        }
    }
    if (options.flash_file.empty() && !options.show_help) {
        throw std::invalid_argument("--flash-file is required");
    }
    return options;
}

std::string usage(const std::string& program) {
    return "usage: " + program +
           " --flash-file PATH [--port N] [--fault-addr ADDR]... [--trace]\n"
           "\n"
           "Simulates a GD32E230 (64 KiB flash) behind a JTAG TAP for OpenOCD's remote_bitbang\n"
           "adapter. Listens on 127.0.0.1, prints \"port N\" as the first line of stdout and\n"
           "serves one connection after another until SIGTERM or SIGINT.\n"
           "\n"
           "  --flash-file PATH  flash contents, kept between connections; created erased\n"
           "  --port N           TCP port, 0 (the default) picks a free one\n"
           "  --fault-addr ADDR  the flash half-word at ADDR ignores programming; repeatable\n"
           "  --trace            log every bus access to stderr\n";
}

} // namespace corvane::gd32sim
