#include "engine/operations.hpp"

#include "engine/run.hpp"
#include "openocd_runner/option_scripts.hpp"

#include <array>

namespace corvane::engine {

namespace ocd = openocd_runner;

namespace {

ocd::Script detect_script(const ScriptInputs&) {
    return ocd::script_detect();
}

ocd::Script flash_script(const ScriptInputs& in) {
    const OperationRequest& r = in.request;
    if (in.plan)
        return ocd::script_flash_changed(*in.plan, r.verify, r.reset);
    return ocd::script_flash(r.firmware, r.base, r.erase, r.verify, r.reset, in.image_end);
}

ocd::Script erase_script(const ScriptInputs& in) {
    return ocd::script_erase(in.request.flash_size);
}

ocd::Script read_script(const ScriptInputs& in) {
    return ocd::script_read(in.dump, in.request.flash_size);
}

ocd::Script reset_script(const ScriptInputs&) {
    return ocd::script_reset();
}

ocd::Script unlock_script(const ScriptInputs&) {
    return ocd::script_unlock();
}

ocd::Script lock_script(const ScriptInputs&) {
    return ocd::script_lock();
}

ocd::Script compare_script(const ScriptInputs& in) {
    return ocd::script_compare(*in.plan);
}

ocd::Script blank_check_script(const ScriptInputs& in) {
    return ocd::script_blank_check(in.request.flash_size);
}

ocd::Script option_bytes_script(const ScriptInputs& in) {
    return ocd::script_option_bytes(fw_image::parse_option_changes(in.request.option_settings));
}

// Read protection changes only when the chip next powers up: the user must know.
constexpr std::array<OperationRow, 10> TABLE{{
    {Operation::detect, "detect", "检测设备", false, false, false, {}, detect_script},
    {Operation::flash, "flash", "烧录固件", true, true, false, {}, flash_script},
    {Operation::erase, "erase", "整片擦除", false, true, false, {}, erase_script},
    {Operation::read, "read", "读取 Flash", false, false, true, {}, read_script},
    {Operation::reset, "reset", "复位芯片", false, false, false, {}, reset_script},
    {Operation::unlock, "unlock", "解除读保护", false, true, false, ocd::POWER_CYCLE_NOTE,
     unlock_script},
    {Operation::lock, "lock", "设置读保护", false, false, false, ocd::POWER_CYCLE_NOTE,
     lock_script},
    {Operation::compare, "compare", "比对固件", true, false, false, {}, compare_script},
    {Operation::blank_check, "blank_check", "查空", false, false, false, {}, blank_check_script},
    {Operation::option_bytes,
     "option_bytes",
     "选项字节",
     false,
     false,
     false,
     {},
     option_bytes_script},
}};

// Looked up by position: each row sits at its operation's value.
constexpr bool in_operation_order() {
    for (std::size_t i = 0; i < TABLE.size(); ++i)
        if (static_cast<std::size_t>(TABLE[i].operation) != i)
            return false;
    return true;
}
static_assert(in_operation_order());

} // namespace

std::span<const OperationRow> operation_table() {
    return TABLE;
}

const OperationRow& operation_row(Operation operation) {
    return TABLE.at(static_cast<std::size_t>(operation));
}

const OperationRow* find_operation(std::string_view name) {
    for (const OperationRow& row : TABLE)
        if (row.name == name)
            return &row;
    return nullptr;
}

} // namespace corvane::engine
