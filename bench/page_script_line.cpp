// Prints the OpenOCD command line (for a POSIX shell) of a flash operation as Corvane builds
// it, so that the page benchmark times exactly the scripts Corvane runs:
//   page_script_line OPENOCD SCRIPTS INTERFACE_CFG full|changed|compare FIRMWARE.bin PLAN_DIR
//                    [BLOCK_BYTES]
// full is the normal flash (write_image erase, verify_image, reset run); changed programs only
// the pages that differ and verifies, then resets; compare changes nothing. The *.bin lands at
// the flash base; the plan's files go to PLAN_DIR.
#include "common/file_io.hpp"
#include "common/text.hpp"
#include "fw_image/fw_image.hpp"
#include "openocd_runner/commands.hpp"
#include "openocd_runner/page_scripts.hpp"

#include <cstdio>
#include <string>
#include <string_view>

using namespace corvane;
using namespace corvane::openocd_runner;

namespace {

Script script_for(std::string_view variant, const std::string& firmware,
                  const std::string& plan_dir, std::int64_t block) {
    if (variant == "full")
        return script_flash(firmware, "0x08000000");
    const fw_image::Image image =
        fw_image::read_image(u8path(firmware), fw_image::FLASH_BASE_DEFAULT);
    const PagePlan plan = plan_pages(image, 0x10000, u8path(plan_dir));
    return variant == "changed" ? script_flash_changed(plan, true, true, block)
                                : script_compare(plan, block);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 7 || argc > 8) {
        std::fputs("usage: page_script_line OPENOCD SCRIPTS INTERFACE_CFG full|changed|compare "
                   "FIRMWARE.bin PLAN_DIR [BLOCK_BYTES]\n",
                   stderr);
        return 2;
    }
    const std::int64_t block = argc == 8 ? std::stoll(argv[7]) : PROGRESS_BLOCK;
    const Script script = script_for(argv[4], argv[5], argv[6], block);
    const ProbeConfig probe{.openocd = argv[1],
                            .scripts = argv[2],
                            .interface = argv[3],
                            .target = "target/gd32e23x.cfg"};
    std::puts(posix_shell_line(build_cmd(probe, script)).c_str());
    return 0;
}
