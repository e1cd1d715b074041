#pragma once

// Failed runs as the real OpenOCD printed them (Debian's 0.12.0 over JTAG and the bundled build
// over CMSIS-DAP, against the simulated GD32E230 or with no probe attached), reduced to the lines
// that matter, with their exit status and the cause Corvane must name. Where no recording could
// be made (a probe held by another program, a chip of another family), the text is OpenOCD's
// own from its source, marked as such.
#include <string>
#include <vector>

namespace corvane::test {

struct RecordedRun {
    const char* what;
    std::vector<std::string> lines;
    int status;        // OpenOCD's
    const char* cause; // the identifier Corvane names
    const char* label; // and its Chinese label
};

inline const std::vector<RecordedRun>& recorded_failures() {
    static const std::vector<RecordedRun> runs = {
        {"no CMSIS-DAP probe (Debian)",
         {"Info : auto-selecting first available session transport \"swd\". To override use "
          "'transport select <transport>'.",
          "adapter speed: 4000 kHz", "Error: unable to find a matching CMSIS-DAP device"},
         1,
         "no_probe",
         "未找到烧录器"},
        {"no CMSIS-DAP probe (bundled, with the TCP backend)",
         {"WARNING: 'target/gd32e23x.cfg' is deprecated, use 'target/gigadevice/gd32e23x.cfg' "
          "instead",
          "adapter speed: 4000 kHz",
          "Error: The hostname or IP address of the CMSIS-DAP adapter must be specified",
          "Error: unable to find a matching CMSIS-DAP device"},
         1,
         "no_probe",
         "未找到烧录器"},
        {"no ST-Link",
         {"Info : clock speed 4000 kHz", "Error: open failed"},
         1,
         "no_probe",
         "未找到烧录器"},
        {"no J-Link",
         {"adapter speed: 4000 kHz", "Error: No J-Link device found"},
         1,
         "no_probe",
         "未找到烧录器"},
        {"CMSIS-DAP held by another program (source text)",
         {"Warn : could not claim interface: Resource busy"},
         1,
         "probe_busy",
         "烧录器被占用"},
        {"silent target on JTAG",
         {"Error: JTAG scan chain interrogation failed: all ones",
          "Error: Check JTAG interface, timings, target power, etc.",
          "Error: Trying to use configured scan chain anyway...",
          "Error: gd32e23x.cpu: IR capture error; saw 0x0f not 0x01",
          "Warn : Bypassing JTAG setup events due to errors",
          "Error: Invalid ACK (7) in DAP response", "Error: JTAG-DP STICKY ERROR"},
         1,
         "target_not_answering",
         "芯片无应答"},
        {"silent target on SWD",
         {"Info : clock speed 4000 kHz", "Error: Error connecting DP: cannot read IDR"},
         1,
         "target_not_answering",
         "芯片无应答"},
        {"another chip by its device id (the detect script's check)",
         {"Info : SWD DPIDR 0x0bf11477", "not a GD32E23x (device id 0x10006444)"},
         1,
         "wrong_chip",
         "芯片型号不符"},
        {"another chip of the family: OpenOCD programs it and reports success",
         {"Info : device id = 0x10006444", "Info : flash size = 64 KiB",
          "Info : JTAG tap: gd32e23x.cpu tap/device found: 0x0bf11477 (mfg: 0x23b (ARM Ltd), "
          "part: 0xbf11, ver: 0x0)"},
         0,
         "wrong_chip",
         "芯片型号不符"},
        {"another STM32 family (source text), OpenOCD goes on",
         {"Info : device id = 0x10006444",
          "Warn : STM32 flash size failed, probe inaccurate - assuming 64k flash"},
         0,
         "wrong_chip",
         "芯片型号不符"},
        {"protected chip, flash",
         {"Info : device id = 0x19090410", "Info : flash size = 64 KiB",
          "Error: stm32x device protected", "Error: failed erasing sectors 0 to 1",
          "auto erase enabled"},
         1,
         "read_protected",
         "芯片已读保护"},
        {"protected chip, read (the script's check of the protection bit)",
         {"xPSR: 0x01000000 pc: 0xfffffffe msp: 0xfffffffc", "read protection is on"},
         1,
         "read_protected",
         "芯片已读保护"},
        {"protected chip, erase",
         {"Info : flash size = 64 KiB", "Error: stm32x device protected",
          "Error: failed erasing sectors 0 to 63"},
         1,
         "read_protected",
         "芯片已读保护"},
        {"programming over old data",
         {"Warn : couldn't use block writes, falling back to single memory accesses",
          "Error: stm32x device programming failed / flash not erased",
          "Error: error writing to flash at address 0x08000000 at offset 0x00000000"},
         1,
         "not_erased",
         "Flash 未擦除"},
        {"stuck cell found by verify",
         {"auto erase enabled", "wrote 2048 bytes from file app.bin in 0.906319s (2.207 KiB/s)",
          "Error: checksum mismatch - attempting binary compare",
          "diff 0 address 0x08000010. Was 0xff instead of 0x58",
          "diff 1 address 0x08000011. Was 0xff instead of 0x58", "No more differences found."},
         1,
         "verify_mismatch",
         "校验不一致"},
        {"image partly beyond the flash",
         {"Warn : no flash bank found for address 0x08010000",
          "Warn : not enough working area available(requested 52)", "Error: JTAG-DP STICKY ERROR",
          "Error: Failed to read memory at 0x08010004"},
         1,
         "outside_flash",
         "数据超出 Flash"},
        {"image wholly beyond the flash: OpenOCD reports success",
         {"Info : device id = 0x19090410", "Info : flash size = 16 KiB",
          "Warn : no flash bank found for address 0x08004000", "shutdown command invoked"},
         0,
         "outside_flash",
         "数据超出 Flash"},
        {"missing firmware",
         {"Error: couldn't open fw/no such.bin", "auto erase enabled"},
         1,
         "file_error",
         "文件无法打开"},
        {"OpenOCD 0.12.0 asked for the network probe",
         {"embedded:startup.tcl:28: Error: Can't find interface/cmsis-dap-tcp.cfg",
          "in procedure 'script' ", "at file \"embedded:startup.tcl\", line 28"},
         1,
         "openocd_missing",
         "OpenOCD 无法启动"},
        {"remote_bitbang with nothing listening (both OpenOCDs)",
         {"Info : Connecting to 127.0.0.1:1",
          "Error: Error on socket 'Failed to connect': errno==9, message: Bad file descriptor."},
         1,
         "no_probe",
         "未找到烧录器"},
        {"remote_bitbang's probe gone in the middle of a flash (Debian)",
         {"Info : flash size = 64 KiB",
          "Error: Error on socket 'remote_bitbang_putc': errno==32, message: Broken pipe.",
          "Error: Failed to write memory and, additionally, failed to find out where",
          "Error: error writing to flash at address 0x08000000 at offset 0x00000000"},
         1,
         "no_probe",
         "未找到烧录器"},
        {"remote_bitbang's probe gone in the middle of a scan: OpenOCD aborts (Debian)",
         {"Info : flash size = 64 KiB",
          "openocd: src/jtag/drivers/remote_bitbang.c:196: remote_bitbang_read_sample: Assertion "
          "`!remote_bitbang_recv_buf_empty()' failed."},
         134,
         "no_probe",
         "未找到烧录器"},
        {"CMSIS-DAP TCP probe gone in the middle of a flash (bundled)",
         {"Info : flash size = 64 KiB", "Error: CMSIS-DAP: connection closed by peer",
          "Error: Error connecting DP: cannot read IDR",
          "Error: Failed to write memory and, additionally, failed to find out where"},
         1,
         "no_probe",
         "未找到烧录器"},
        {"an unexpected JTAG IDCODE, refused by the scripts' chip check (Debian)",
         {"Warn : JTAG tap: gd32e23x.cpu       UNEXPECTED: 0x2ba01477 (mfg: 0x23b (ARM Ltd), "
          "part: 0xba01, ver: 0x2)",
          "Error: JTAG tap: gd32e23x.cpu  expected 1 of 1: 0x0bf11477 (mfg: 0x23b (ARM Ltd), "
          "part: 0xbf11, ver: 0x0)",
          "not a GD32E23x (unexpected IDCODE 0x2ba01477)"},
         1,
         "wrong_chip",
         "芯片型号不符"},
        {"something new", {"Error: a failure nobody has seen before"}, 1, "unknown", "原因不明"},
    };
    return runs;
}

// The stand-in OpenOCD's script that prints a recorded run's lines and ends with its status.
inline std::string standin_replay(const RecordedRun& run) {
    std::string script;
    for (const std::string& line : run.lines) {
        script += "line ";
        for (char c : line)
            script += c == '\\' ? std::string("\\\\") : std::string(1, c);
        script += "\n";
    }
    return script + "exit " + std::to_string(run.status) + "\n";
}

} // namespace corvane::test
