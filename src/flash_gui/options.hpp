#pragma once

#include "openocd_runner/operation.hpp"

#include <optional>
#include <string>
#include <vector>

namespace corvane::flash_gui {

// The parsed command line. Option values stay text and are interpreted by the operation
// that uses them; an empty text counts as not given: an option with a default has its default.
struct Options {
    long long seconds = 0;
    bool detect = false;
    std::string flash;
    bool erase = false;
    std::string read;
    bool reset = false;
    bool unlock = false;
    bool lock = false;
    bool version = false;
    std::string pad;
    std::vector<std::string> merge; // bootloader and application when given
    std::string info;
    std::string align = "1024";
    std::string pad_byte = "0xFF";
    std::string output;
    std::string app_addr;
    std::string flag_addr;
    std::string flag_value;
    std::string flash_size;
    // Erase and read without a size take the size the chip reports: 0x10000 held to the chip,
    // so a 16 KiB part is not erased or read past its end.
    bool flash_size_given = false;
    std::string base;
    bool no_erase = false;
    bool no_verify = false;
    bool no_reset = false;
    std::optional<long long> speed;
    std::string serial;
    std::string interface;
    std::string target;
    std::string openocd;
    std::string scripts;
    bool json = false;         // one JSON object per line on stdout instead of text
    bool only_changed = false; // a flash programs only the pages that differ
    std::string compare;       // the firmware to compare the chip with
    bool blank_check = false;
    // The production station: the image every attached board gets, and how.
    std::string production;
    std::string count;         // boards before the run ends; empty: until stopped
    std::string serial_number; // "START[:STEP]"; empty: none written
    std::string serial_at;
    std::string serial_format = "u32le";
    std::string log;        // empty: production-YYYYMMDD.csv in the working folder
    std::string ledger;     // empty: production.db in the log's folder
    std::string export_log; // the CSV log written whole from the ledger
    bool lock_after = false;
    bool allow_repeat = false;
    // A device operation connects with the chip's reset line held from its first try.
    bool connect_under_reset = false;
    // Show the option bytes; with settings ("NAME=VALUE"), write them.
    bool option_bytes = false;
    std::vector<std::string> set_option;
    // A file to a board's bootloader over a serial port (Y-Modem).
    std::string ymodem;
    std::string port;
    std::string baud = "115200";
    std::string ymodem_wait = "30"; // seconds for the receiver's first request
    std::string ymodem_trigger;     // with escapes, as typed
    bool list_ports = false;
    bool list_probes = false; // the debug probes attached (USB)
};

struct ParseOutcome {
    std::optional<Options> options; // absent when the program must end with exit_code
    int exit_code = 0;
    std::string error; // the parser's message for a usage error
};

// The device operation the options ask for; none for pad, merge, info, version and the window.
std::optional<openocd_runner::Operation> device_operation(const Options& options);

// Parses argv (UTF-8). Help goes to stdout (status 0); a usage error prints the usage and
// the error to stderr (status 2).
ParseOutcome parse_options(const std::vector<std::string>& args);

} // namespace corvane::flash_gui
