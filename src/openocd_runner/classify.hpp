#pragma once

#include "common/cause.hpp"
#include "openocd_runner/diagnosis.hpp"
#include "openocd_runner/operation.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::openocd_runner {

// The causes live beneath every module; the classifier names them as its own.
using corvane::all_causes;
using corvane::Cause;
using corvane::cause_info;
using corvane::CauseInfo;

// What one run's lines told, gathered while they pass: a few values, never the lines.
struct RunFacts {
    Cause sign = Cause::none; // the first failure sign seen
    std::string sign_hint;    // a hint more precise than the cause's own, when the line gave one
    bool data_skipped = false;
    bool wrong_chip = false;
    bool unexpected_idcode = false; // OpenOCD's JTAG scan found an IDCODE it does not expect
    std::optional<std::uint32_t> device_id;
    std::optional<std::int64_t> flash_size; // bytes, as the chip reported it
    std::optional<bool> read_protected;
    // The three words at 0x1FFFF7AC, lowest address first.
    std::optional<std::array<std::uint32_t, 3>> unique_id;
    std::optional<std::int64_t> bytes_written;
    std::optional<std::int64_t> bytes_verified;
    std::optional<std::int64_t> bytes_dumped;
    std::optional<std::uint32_t> first_mismatch;
    std::optional<std::uint32_t> skipped_address;
    // The last byte of an image the flash script refused as too large for the chip.
    std::optional<std::int64_t> image_last_byte;
    std::string unopened_file;
    // Lock or unlock found the protection as asked and left the option bytes alone.
    bool protection_unchanged = false;
    // OpenOCD reached the script's last command ("shutdown"): every step before it succeeded.
    bool script_completed = false;
    // The CMSIS-DAP probe was reached through HID (v1), a fraction of v2's speed.
    bool cmsis_dap_hid = false;
    // The four words at the option bytes, as the run last read them (after a write, the
    // bytes read back).
    std::optional<std::array<std::uint32_t, 4>> option_bytes;
};

// The lines the lock and unlock scripts have OpenOCD print when the protection is already as
// asked, and the option bytes are left alone.
inline constexpr std::string_view PROTECTION_ALREADY_ON = "read protection already on: unchanged";
inline constexpr std::string_view PROTECTION_ALREADY_OFF = "read protection already off: unchanged";

// Said of a chip whose IDCODE (JTAG, or the DPIDR an ST-Link reads) is none the target file
// expects.
inline constexpr std::string_view UNEXPECTED_IDCODE_HINT =
    "OpenOCD 读到的 IDCODE 不是 target 配置期望的: 线上是别的芯片或仿制芯片, 或接线有误。"
    "请检查芯片型号和接线。";

// How the identify script prints the unique id: three 8-digit hex words follow, the word at the
// lowest address first.
inline constexpr std::string_view UNIQUE_ID_LINE = "unique id = ";

// How the option bytes script prints the option bytes: four 8-digit hex words follow, the word
// at the lowest address first.
inline constexpr std::string_view OPTION_BYTES_LINE = "option bytes = ";

// The flash script's refusal of an image that ends past the chip's flash, before anything is
// written; the address of the image's last byte follows.
inline constexpr std::string_view IMAGE_PAST_FLASH =
    "firmware does not fit the chip's flash, last byte at ";

// Reads a run's output line by line; only the worker (or whoever feeds it) touches it.
class RunReader {
public:
    explicit RunReader(HostSystem host = HOST_SYSTEM) : diagnosis_(host) {}
    void see(std::string_view line);
    const RunFacts& facts() const { return facts_; }

private:
    void note_sign(Cause cause, std::string hint = {});
    RunFacts facts_;
    ProbeDiagnosis diagnosis_;
};

// How a run ended.
struct Verdict {
    // OpenOCD's status, except that a run OpenOCD called a success whose lines show data left
    // unwritten or another chip is a failure with status 1.
    int status = 0;
    Cause cause = Cause::none;
    std::string hint; // empty when the run succeeded
    // Stopped, but OpenOCD's lines show the operation had completed before the stop reached
    // it: what it did to the chip (or read from it) is whole.
    bool completed = false;
    bool ok() const { return status == 0; }
};

// stopped: a stop took effect (it reached OpenOCD before OpenOCD had ended on its own).
Verdict judge(const RunFacts& facts, int status, bool stopped = false,
              Operation operation = Operation::flash);

// The flash an erase or read covers: the size asked for (none: the whole flash; an erase's in
// whole pages), never more than the flash the chip reported.
std::optional<std::int64_t> covered_size(Operation operation, const RunFacts& facts,
                                         std::optional<std::int64_t> asked_size);

// The lines Corvane adds after OpenOCD's for a run that succeeded (or completed before a stop):
// what detect found, a lock or unlock that changed nothing, an erase or read that covered less
// than asked because the chip has less flash, an erase that took more than asked because it
// ends inside a page.
std::vector<std::string> result_notes(Operation operation, const RunFacts& facts,
                                      const Verdict& verdict,
                                      std::optional<std::int64_t> asked_size = std::nullopt);

// Said after a read that saved its dump: the file the user chose, not the temporary.
std::string saved_note(std::string_view file);

} // namespace corvane::openocd_runner
