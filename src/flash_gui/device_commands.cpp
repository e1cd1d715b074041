#include "flash_gui/commands.hpp"

namespace corvane::flash_gui {

int run_device_operation(const Options&) {
    throw StopError("设备操作尚未实现 (device operations are not part of this build yet)");
}

} // namespace corvane::flash_gui
