#include "flash_gui/options.hpp"

#include "common/error.hpp"
#include "fw_image/fw_image.hpp"
#include "openocd_runner/commands.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <iostream>
#include <utility>

namespace corvane::flash_gui {
namespace {

constexpr const char* DESCRIPTION = "Corvane — GD32 固件烧录 · 补齐 · 镜像拼接 (无参数则启动 GUI)";
constexpr const char* PROGRAM = "corvane";

// A command line the parser cannot take; told with the usage and status 2.
class UsageError : public Error {
public:
    explicit UsageError(const std::string& message) : Error(message, Cause::usage_error, {}, 2) {}
};

std::string hex_address(std::int64_t value) {
    return fmt::format("0x{:08X}", value);
}

std::optional<long long> decimal_whole_number(const std::string& text) {
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (first != last && *first == '+') {
        ++first;
        if (first != last && *first == '-')
            return std::nullopt;
    }
    long long value = 0;
    const auto [end, err] = std::from_chars(first, last, value);
    if (err != std::errc() || end != last || first == last)
        return std::nullopt;
    return value;
}

// An empty value (--seconds=) counts as not given.
void add_whole_number(CLI::App& app, const std::string& name, std::string& target,
                      const std::string& help) {
    app.add_option(name, target, help)
        ->check([](const std::string& v) {
            return v.empty() || decimal_whole_number(v) ? std::string()
                                                        : "invalid whole number: " + v;
        })
        ->type_name("N");
}

// 0 keeps the stored speed; anything else is a number of kHz, refused before OpenOCD starts.
std::optional<long long> speed_khz(const std::string& text) {
    if (decimal_whole_number(text) == 0)
        return 0;
    return openocd_runner::parse_speed_khz(text);
}

void add_speed(CLI::App& app, std::string& target) {
    app.add_option("--speed", target, "适配器速度 kHz(默认取配置 4000)")
        ->check([](const std::string& v) {
            return v.empty() || speed_khz(v)
                       ? std::string()
                       : fmt::format("invalid speed: {} (kHz from 1 to {}, e.g. 4000, 4000k or 4M)",
                                     v, openocd_runner::MAX_SPEED_KHZ);
        })
        ->type_name("N");
}

// Shows each option with its argument names only; the exclusions of the operation group are
// said once in the description instead of on every line.
class HelpFormatter : public CLI::Formatter {
public:
    std::string make_option_opts(const CLI::Option* opt) const override {
        return opt->get_type_size() == 0 ? std::string() : " " + opt->get_type_name();
    }
};

struct OptionTable {
    CLI::App app{DESCRIPTION, PROGRAM};
    std::string seconds_text = "0";
    std::string speed_text;
    CLI::Option* merge = nullptr;
    std::vector<CLI::Option*> operations; // at most one of them may be given
    // Options beyond the original table, by the wave that added them. A prefix resolves to an
    // option of one wave only when it matches none of an earlier one, so that what --in, --re or
    // --l meant before stays as it was.
    std::vector<const CLI::Option*> added_options;
    std::vector<const CLI::Option*> later_options;
    // Beside --list-ports, which "--list" has meant since it came.
    std::vector<const CLI::Option*> newest_options;

    CLI::Option* added(CLI::Option* option) {
        added_options.push_back(option);
        return option;
    }
    CLI::Option* later(CLI::Option* option) {
        later_options.push_back(option);
        return option;
    }
    CLI::Option* newest(CLI::Option* option) {
        newest_options.push_back(option);
        return option;
    }

    explicit OptionTable(Options& o) {
        app.formatter(std::make_shared<HelpFormatter>());
        app.set_help_flag("-h,--help", "显示帮助并退出");
        // Scripts append overrides to a command line: the last value given counts.
        app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        add_whole_number(app, "--seconds", seconds_text, "GUI 自动退出秒数(冒烟测试)");
        std::vector<CLI::Option*> ops;
        ops.push_back(app.add_flag("--detect", o.detect, "检测烧录器与目标芯片"));
        ops.push_back(
            app.add_option("--flash", o.flash, "烧录固件 (BIN/HEX/ELF)")->type_name("FILE"));
        ops.push_back(app.add_flag("--erase", o.erase, "整片擦除"));
        ops.push_back(app.add_option("--read", o.read, "读取整片 Flash 到 OUT")->type_name("OUT"));
        ops.push_back(app.add_flag("--reset", o.reset, "复位芯片并运行"));
        ops.push_back(added(app.add_flag("--unlock", o.unlock, "解除读保护(会擦除整片 Flash)")));
        ops.push_back(added(app.add_flag("--lock", o.lock, "设置读保护")));
        ops.push_back(app.add_flag("--version", o.version, "打印 OpenOCD 版本"));
        ops.push_back(app.add_option("--pad", o.pad, "补齐 BIN 到页边界")->type_name("FILE"));
        merge = app.add_option("--merge", o.merge, "拼接 Bootloader + APP → 整片镜像")
                    ->expected(2)
                    // File names are taken as they are, "[bl.bin]" included.
                    ->allow_extra_args(false)
                    ->type_name("BL APP");
        ops.push_back(merge);
        ops.push_back(
            added(app.add_option("--info", o.info, "显示固件格式、段、大小与 CRC-32 (不连接设备)")
                      ->type_name("FILE")));
        ops.push_back(
            later(app.add_option("--production", o.production,
                                 "量产: 逐块烧录接上的芯片, 可写入序列号, 每块记入 CSV 日志")
                      ->type_name("FILE")));
        ops.push_back(
            later(app.add_option("--compare", o.compare, "比对芯片与固件 (BIN/HEX/ELF), 不改动芯片")
                      ->type_name("FILE")));
        ops.push_back(later(app.add_flag("--blank-check", o.blank_check,
                                         "查空: 检查 Flash 是否全为 0xFF (可配 --flash-size)")));
        ops.push_back(later(app.add_option("--export-log", o.export_log,
                                           "由生产台账导出完整的 CSV 日志 (可配 --ledger)")
                                ->type_name("FILE")));
        ops.push_back(later(app.add_flag(
            "--option-bytes", o.option_bytes,
            "显示选项字节 (读保护 SPC、USER 各位、DATA0/DATA1、写保护 WP); 配 --set-option 写入")));
        ops.push_back(
            later(app.add_option("--ymodem", o.ymodem, "串口升级: 用 Y-Modem 把固件发给 Bootloader")
                      ->type_name("FILE")));
        ops.push_back(later(app.add_flag("--list-ports", o.list_ports, "列出串口")));
        ops.push_back(
            newest(app.add_flag("--list-probes", o.list_probes,
                                "列出接上的烧录器 (类型、协议、VID:PID、序列号、USB 位置)")));
        operations = ops;
        app.add_option("--align", o.align, "--pad 对齐字节(默认 1024)")->type_name("ALIGN");
        app.add_option("--pad-byte", o.pad_byte, "--pad 填充字节(默认 0xFF)")->type_name("BYTE");
        app.add_option("-o,--output", o.output, "--pad/--merge 输出路径(默认自动命名)")
            ->type_name("PATH");
        o.app_addr = hex_address(fw_image::APP_ADDR_DEFAULT);
        o.flag_addr = hex_address(fw_image::FLAG_ADDR_DEFAULT);
        o.flag_value = hex_address(fw_image::FLAG_VALUE_DEFAULT);
        o.base = hex_address(fw_image::FLASH_BASE_DEFAULT);
        app.add_option("--app-addr", o.app_addr, "--merge APP 地址(默认 " + o.app_addr + ")")
            ->type_name("ADDR");
        app.add_option("--flag-addr", o.flag_addr, "--merge 标志地址(默认 " + o.flag_addr + ")")
            ->type_name("ADDR");
        app.add_option("--flag-value", o.flag_value, "--merge 标志值(默认 " + o.flag_value + ")")
            ->type_name("VALUE");
        // The largest part's size; erase and read hold it to the size the chip reports.
        o.flash_size = fmt::format("0x{:X}", fw_image::FLASH_SIZE_DEFAULT);
        app.add_option("--flash-size", o.flash_size,
                       "Flash 大小(默认 " + o.flash_size + ", --erase/--read/--merge 用)")
            ->type_name("SIZE");
        app.add_option("--base", o.base, "BIN 烧录基地址(默认 " + o.base + ")")->type_name("ADDR");
        app.add_flag("--no-erase", o.no_erase, "烧录前不擦除");
        app.add_flag("--no-verify", o.no_verify, "烧录后不校验");
        app.add_flag("--no-reset", o.no_reset, "烧录后不复位运行");
        later(app.add_flag("--only-changed", o.only_changed,
                           "--flash/--production 只擦写与固件不同的页 (先比对, 未变的页不动)"));
        add_speed(app, speed_text);
        app.add_option("--serial", o.serial, "探针序列号(多探针时用)")->type_name("SN");
        app.add_option("--interface", o.interface, "interface cfg(默认 interface/cmsis-dap.cfg)")
            ->type_name("CFG");
        app.add_option("--target", o.target, "target cfg(默认 target/gd32e23x.cfg)")
            ->type_name("CFG");
        app.add_option("--openocd", o.openocd, "OpenOCD 可执行文件路径(默认自动定位)")
            ->type_name("PATH");
        app.add_option("--scripts", o.scripts, "OpenOCD scripts 目录(默认自动定位)")
            ->type_name("DIR");
        added(app.add_flag("--json", o.json, "输出 JSON (每行一个对象), 供脚本使用"));
        later(app.add_option("--count", o.count, "--production 烧录块数(默认直到停止)")
                  ->type_name("N"));
        later(app.add_option("--serial-number", o.serial_number,
                             "--production 序列号起始[:步长](默认不写入)")
                  ->type_name("START[:STEP]"));
        later(app.add_option("--serial-at", o.serial_at, "--production 序列号写入地址")
                  ->type_name("ADDR"));
        later(app.add_option("--serial-format", o.serial_format,
                             "--production 序列号格式 u16le|u32le|u32be|ascii:N(默认 u32le)")
                  ->type_name("FMT"));
        later(app.add_option("--log", o.log, "--production CSV 日志(默认 production-YYYYMMDD.csv)")
                  ->type_name("FILE"));
        later(app.add_option("--ledger", o.ledger,
                             "--production/--export-log 生产台账(默认日志旁的 production.db)")
                  ->type_name("PATH"));
        later(app.add_flag("--lock-after", o.lock_after, "--production 烧录后设置读保护"));
        later(
            app.add_flag("--allow-repeat", o.allow_repeat, "--production 允许日志中已通过的 UID"));
        later(
            app.add_option("--set-option", o.set_option,
                           "--option-bytes 写入: USER 位名、data0、data1 或 wp=值 (可重复; 其余字节"
                           "保持不变)")
                ->type_name("NAME=VALUE")
                ->expected(1)
                ->allow_extra_args(false)
                ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll));
        later(app.add_flag("--connect-under-reset", o.connect_under_reset,
                           "设备操作: 按住复位线连接芯片 (固件占用了 SWD 引脚时)"));
        add_ymodem_options(o);
    }

    std::vector<const CLI::Option*> ymodem_only; // meaningful only with --ymodem

    void add_ymodem_options(Options& o) {
        const auto ymodem = [this](CLI::Option* option) { ymodem_only.push_back(later(option)); };
        ymodem(app.add_option("--port", o.port, "--ymodem 串口 (如 COM3, /dev/ttyUSB0)")
                   ->type_name("PORT"));
        add_whole_number(app, "--baud", o.baud, "--ymodem 波特率(默认 115200)");
        ymodem(app.get_option("--baud"));
        add_whole_number(app, "--ymodem-wait", o.ymodem_wait,
                         "--ymodem 等待接收端 'C' 的秒数(默认 30)");
        ymodem(app.get_option("--ymodem-wait"));
        ymodem(app.add_option("--ymodem-trigger", o.ymodem_trigger,
                              "--ymodem 先发送的文本, 让应用跳转到 Bootloader (可用 \\r \\n "
                              "\\xNN)")
                   ->type_name("TEXT"));
    }

    enum class Names { all, flags, original, added, later, newest };

    // 0 for the original options, then the wave that added an option.
    int wave_of(const CLI::Option* opt) const {
        const auto in = [opt](const std::vector<const CLI::Option*>& wave) {
            return std::find(wave.begin(), wave.end(), opt) != wave.end();
        };
        return in(added_options) ? 1 : in(later_options) ? 2 : in(newest_options) ? 3 : 0;
    }

    std::vector<std::string> long_names(Names which = Names::all) const {
        std::vector<std::string> names;
        for (const CLI::Option* opt : app.get_options()) {
            const int wave = wave_of(opt);
            if ((which == Names::flags && opt->get_expected_max() != 0) ||
                (which == Names::original && wave != 0) || (which == Names::added && wave != 1) ||
                (which == Names::later && wave != 2) || (which == Names::newest && wave != 3))
                continue;
            for (const std::string& n : opt->get_lnames())
                names.push_back("--" + n);
        }
        return names;
    }

    // How many values the option named by an argument ("--pad", "-o") takes; none for anything
    // that is not an option.
    std::optional<int> values_of(const std::string& arg) const {
        for (const CLI::Option* opt : app.get_options()) {
            for (const std::string& n : opt->get_lnames())
                if (arg == "--" + n)
                    return opt->get_expected_max();
            for (const std::string& n : opt->get_snames())
                if (arg == "-" + n)
                    return opt->get_expected_max();
        }
        return std::nullopt;
    }
};

// "--name=" gives name an empty value, which the parser would otherwise read as no value and
// fill with the next argument; a flag given any value is refused, since "--no-erase=0" would
// otherwise be read as off.
std::vector<std::string> split_values(const std::vector<std::string>& args,
                                      const std::vector<std::string>& flags) {
    std::vector<std::string> out;
    bool options_ended = false;
    for (const std::string& a : args) {
        options_ended |= a == "--";
        const std::size_t eq = a.find('=');
        if (options_ended || !a.starts_with("--") || eq == std::string::npos) {
            out.push_back(a);
            continue;
        }
        const std::string name = a.substr(0, eq);
        if (std::find(flags.begin(), flags.end(), name) != flags.end())
            throw UsageError(fmt::format("option {} takes no value: {}", name, a));
        if (eq + 1 == a.size())
            out.insert(out.end(), {name, ""});
        else
            out.push_back(a);
    }
    return out;
}

std::string one_of(const std::string& name, const std::vector<std::string>& matches) {
    if (matches.size() == 1)
        return matches.front();
    std::string list;
    for (const std::string& m : matches)
        list += (list.empty() ? "" : ", ") + m;
    throw UsageError(fmt::format("ambiguous option: {} could match {}", name, list));
}

std::vector<std::string> starting_with(const std::string& prefix,
                                       const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const std::string& n : names)
        if (n.starts_with(prefix))
            out.push_back(n);
    return out;
}

// Accepts an unambiguous prefix of a long option (--det for --detect), as users of
// argparse-style tools expect; CLI11 itself only knows full names. The original options come
// first: an added option takes only prefixes none of them has.
std::string expand_prefix(const std::string& arg, const OptionTable& table) {
    using Names = OptionTable::Names;
    const std::size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    const std::vector<std::string> all = table.long_names();
    if (std::find(all.begin(), all.end(), name) != all.end())
        return arg;
    std::vector<std::string> matches = starting_with(name, table.long_names(Names::original));
    if (matches.empty())
        matches = starting_with(name, table.long_names(Names::added));
    if (matches.empty())
        matches = starting_with(name, table.long_names(Names::later));
    if (matches.empty())
        matches = starting_with(name, table.long_names(Names::newest));
    if (matches.empty())
        return arg;
    return one_of(name, matches) + (eq == std::string::npos ? "" : arg.substr(eq));
}

std::vector<std::string> expand_prefixes(const std::vector<std::string>& args,
                                         const OptionTable& table) {
    std::vector<std::string> out;
    bool options_ended = false;
    for (const std::string& a : args) {
        if (a == "--")
            options_ended = true;
        const bool long_option = a.size() > 2 && a.starts_with("--");
        out.push_back(!options_ended && long_option ? expand_prefix(a, table) : a);
    }
    return out;
}

// An option whose value is missing would otherwise take the next option as its value
// (`--pad --json` would pad a file named "--json"); a value that looks like an option is given
// as --pad=--json.
void check_values_present(const std::vector<std::string>& args, const OptionTable& table) {
    for (std::size_t i = 0; i < args.size() && args[i] != "--"; ++i) {
        const int wanted = table.values_of(args[i]).value_or(0);
        for (int k = 1; k <= wanted && i + k < args.size(); ++k)
            if (const std::string& next = args[i + static_cast<std::size_t>(k)];
                table.values_of(next) || next == "--")
                throw UsageError(fmt::format("{} needs a value, not the option {}", args[i], next));
    }
}

// The parser's own words follow a sentence that says what failed.
std::string usage_message(const std::string& parser_message) {
    return "命令行参数有误: " + parser_message;
}

void print_usage_error(const std::string& message) {
    std::cerr << "Usage: " << PROGRAM << " [OPTIONS]\n"
              << "Run with --help for more information.\n"
              << PROGRAM << ": error: " << message << "\n";
}

ParseOutcome usage_error(const std::string& parser_message) {
    const std::string message = usage_message(parser_message);
    print_usage_error(message);
    return {std::nullopt, 2, message};
}

// An operation given an empty value counts as not given, so it excludes nothing either.
std::optional<std::string> two_operations(const OptionTable& table, const Options& o) {
    std::vector<std::string> given;
    for (const CLI::Option* op : table.operations) {
        const std::string name = op->get_name();
        const bool empty =
            (name == "--flash" && o.flash.empty()) || (name == "--read" && o.read.empty()) ||
            (name == "--pad" && o.pad.empty()) || (name == "--info" && o.info.empty()) ||
            (name == "--production" && o.production.empty()) ||
            (name == "--compare" && o.compare.empty()) ||
            (name == "--export-log" && o.export_log.empty()) ||
            (name == "--ymodem" && o.ymodem.empty());
        if (op->count() > 0 && !empty)
            given.push_back(name);
    }
    if (given.size() < 2)
        return std::nullopt;
    return fmt::format("{} excludes {}", given[0], given[1]);
}

// Whether an option was given a value (a flag: given at all).
bool given(const OptionTable& table, const std::string& name) {
    const CLI::Option* option = table.app.get_option(name);
    if (option->count() == 0)
        return false;
    return option->get_expected_max() == 0 || !option->as<std::string>().empty();
}

// The station's options do nothing elsewhere; taken silently they would leave a user believing
// a board was locked or numbered.
std::optional<std::string> unused_production_option(const OptionTable& table, const Options& o) {
    for (const char* name : {"--count", "--serial-number", "--serial-at", "--serial-format",
                             "--log", "--lock-after", "--allow-repeat"})
        if (o.production.empty() && given(table, name))
            return fmt::format("{} needs --production", name);
    if (o.serial_number.empty())
        for (const char* name : {"--serial-at", "--serial-format"})
            if (given(table, name))
                return fmt::format("{} needs --serial-number", name);
    return std::nullopt;
}

// The serial port options mean nothing to another operation; --ymodem needs its port.
std::optional<std::string> ymodem_option_alone(const OptionTable& table, const Options& o) {
    if (o.ymodem.empty()) {
        for (const CLI::Option* option : table.ymodem_only)
            if (!option->results().empty() && !option->results().back().empty())
                return fmt::format("{} needs --ymodem", option->get_name());
        return std::nullopt;
    }
    if (o.port.empty())
        return std::string("--ymodem needs --port");
    return std::nullopt;
}

// A device operation's (or a transfer's) option given an empty value counts as not given and gets
// its default back. Pad's and merge's own values are taken as typed: an empty alignment or address
// is refused as one that does not parse, and an empty fill byte or flag value falls back as such a
// value does.
void restore_defaults(Options& o) {
    Options defaults;
    { const OptionTable table(defaults); }
    std::vector device_fields{&Options::base, &Options::serial_format, &Options::baud,
                              &Options::ymodem_wait};
    if (o.merge.empty())
        device_fields.push_back(&Options::flash_size);
    for (auto field : device_fields)
        if ((o.*field).empty())
            o.*field = defaults.*field;
}

} // namespace

ParseOutcome parse_options(const std::vector<std::string>& args) {
    Options options;
    OptionTable table(options);
    try {
        std::vector<std::string> expanded =
            split_values(expand_prefixes(args, table), table.long_names(OptionTable::Names::flags));
        check_values_present(expanded, table);
        std::reverse(expanded.begin(), expanded.end()); // CLI11 takes the vector back to front
        table.app.parse(expanded);
    } catch (const CLI::CallForHelp&) {
        std::cout << table.app.help();
        return {std::nullopt, 0, {}};
    } catch (const CLI::ParseError& e) {
        return usage_error(e.what());
    } catch (const UsageError& e) {
        return usage_error(e.what());
    }
    // The last --merge counts, and each one names both files: the values come in pairs.
    if (table.merge->count() % 2 != 0)
        return usage_error("--merge needs two files: BL APP");
    if (const auto clash = two_operations(table, options))
        return usage_error(*clash);
    if (options.only_changed && options.flash.empty() && options.production.empty())
        return usage_error("--only-changed needs --flash or --production");
    // A differing page can only be programmed once it is erased.
    if (options.only_changed && options.no_erase)
        return usage_error("--only-changed excludes --no-erase: the pages that differ are erased "
                           "before they are programmed");
    if (const auto unused = unused_production_option(table, options))
        return usage_error(*unused);
    if (table.app.get_option("--ledger")->count() > 0 && options.production.empty() &&
        options.export_log.empty())
        return usage_error("--ledger needs --production or --export-log");
    if (!options.set_option.empty() && !options.option_bytes)
        return usage_error("--set-option needs --option-bytes");
    if (options.connect_under_reset && !device_operation(options))
        return usage_error("--connect-under-reset needs a device operation");
    if (const auto misplaced = ymodem_option_alone(table, options))
        return usage_error(*misplaced);
    options.flash_size_given =
        table.app.get_option("--flash-size")->count() > 0 && !options.flash_size.empty();
    restore_defaults(options);
    options.seconds = decimal_whole_number(table.seconds_text).value_or(0);
    if (!table.speed_text.empty())
        options.speed = speed_khz(table.speed_text);
    return {std::move(options), 0, {}};
}

std::optional<openocd_runner::Operation> device_operation(const Options& o) {
    using openocd_runner::Operation;
    // The parser lets only one of them through.
    const std::pair<bool, Operation> asked[] = {
        {o.detect, Operation::detect},
        {o.erase, Operation::erase},
        {!o.flash.empty(), Operation::flash},
        {!o.read.empty(), Operation::read},
        {o.reset, Operation::reset},
        {o.unlock, Operation::unlock},
        {o.lock, Operation::lock},
        {!o.compare.empty(), Operation::compare},
        {o.blank_check, Operation::blank_check},
        {o.option_bytes, Operation::option_bytes},
    };
    for (const auto& [given, operation] : asked)
        if (given)
            return operation;
    return std::nullopt;
}

} // namespace corvane::flash_gui
