#include "common/cause.hpp"

#include <array>

namespace corvane {

namespace {

constexpr std::array<CauseInfo, 21> CAUSES{{
    {Cause::no_probe, "no_probe", "未找到烧录器",
     "请检查烧录器的 USB 连接和驱动; 接了多个烧录器时请指定序列号。CMSIS-DAP (TCP) 还需在额外命令中"
     "填写 cmsis-dap tcp host 与 cmsis-dap tcp port。"},
    {Cause::probe_busy, "probe_busy", "烧录器被占用",
     "烧录器正被其他程序 (另一个 OpenOCD、IDE 或调试器) 使用, 或当前用户无权访问它: "
     "关闭那些程序后重试。"},
    {Cause::target_not_answering, "target_not_answering", "芯片无应答",
     "请检查目标板供电和 SWD 接线 (SWDIO, SWCLK, GND)。若固件把 SWD 引脚另作他用, "
     "请降低速度 (如 1000 kHz) 并按住复位键连接 (connect under reset)。"},
    {Cause::wrong_chip, "wrong_chip", "芯片型号不符",
     "所接芯片不是 GD32E23x: 请检查芯片型号、target 配置和接线。"},
    {Cause::read_protected, "read_protected", "芯片已读保护",
     "芯片开启了读保护, Flash 不能读出、擦除或烧录: 解除读保护 (命令行 --unlock, 窗口 "
     "\"解除读保护\"; 会擦除整片 Flash) 后, "
     "给芯片断电再上电。"},
    {Cause::not_erased, "not_erased", "Flash 未擦除",
     "写入区域不是空白 (0xFF): 烧录时请勾选擦除 (不要用 --no-erase), 或先整片擦除。"},
    {Cause::verify_mismatch, "verify_mismatch", "校验不一致",
     "写入后读回的数据与固件不同: 请重新擦除并烧录; 仍失败请检查供电和芯片。"},
    {Cause::outside_flash, "outside_flash", "数据超出 Flash",
     "固件有数据不在 Flash 范围内, 这部分没有写入: 请检查 BIN 基地址、固件的链接地址和芯片的 "
     "Flash 大小。"},
    {Cause::file_error, "file_error", "文件无法打开", "文件不存在或无法读写: 请检查路径和权限。"},
    {Cause::openocd_missing, "openocd_missing", "OpenOCD 无法启动",
     "找不到 OpenOCD 或它的配置文件, 或它无法运行: 请检查 OpenOCD 路径和 scripts 目录 (窗口中可点"
     "\"自动定位\", 命令行可用 --openocd 和 --scripts)。"},
    {Cause::stopped, "stopped", "已被停止",
     "操作被停止。烧录或擦除被打断时 Flash 内容不完整, 请重新执行。"},
    {Cause::invalid_argument, "invalid_argument", "参数无效",
     "请检查命令行参数或设置中的文件、地址和大小。"},
    {Cause::usage_error, "usage_error", "用法错误", "运行 corvane --help 查看用法。"},
    {Cause::duplicate_board, "duplicate_board", "重复的芯片",
     "这块芯片 (同一 UID) 已在本日志中烧录通过, 未再烧录, 也未分配序列号: 请换下一块板; "
     "确需重新烧录时请勾选允许重复 UID (命令行 --allow-repeat)。"},
    {Cause::unknown, "unknown", "原因不明", "请查看上面 OpenOCD 的输出。"},
    {Cause::differs, "differs", "与固件不同",
     "芯片上的内容与固件不同 (上面列出了不同的页): 需要时请烧录固件, 可勾选只写入有变化的页。"},
    {Cause::not_blank, "not_blank", "Flash 不为空",
     "Flash 中有不是 0xFF 的页 (上面列出了这些页): 需要空片时请整片擦除。"},
    {Cause::port_unavailable, "port_unavailable", "串口无法打开",
     "串口不存在、正被其他程序 (串口助手、另一个 Corvane) 使用, 或当前用户无权访问: 请检查端口名 "
     "(corvane --list-ports 列出串口) 和 USB 串口线; Linux 下用户需在 dialout 组中。"},
    {Cause::no_receiver, "no_receiver", "接收端无应答",
     "等待期间没有收到接收端的 'C': 请检查串口线 (TX/RX 交叉, GND)、波特率, 以及板子是否在 "
     "Bootloader 中 (可用 --ymodem-trigger 发送让应用跳转到 Bootloader 的命令, 或复位板子后立即"
     "发送)。"},
    {Cause::receiver_cancelled, "receiver_cancelled", "接收端取消了传输",
     "接收端发来 CAN CAN 取消了传输: 请查看 Bootloader 的提示 (文件过大、地址或校验不符) 后重试。"},
    {Cause::transfer_failed, "transfer_failed", "重试次数过多",
     "一个数据包重发 10 次仍未被接收端确认: 请检查串口线、波特率和干扰, 可降低波特率后重试。"},
}};

constexpr CauseInfo NO_CAUSE{Cause::none, "", "", ""};

} // namespace

const CauseInfo& cause_info(Cause cause) {
    for (const CauseInfo& info : CAUSES)
        if (info.cause == cause)
            return info;
    return NO_CAUSE;
}

std::span<const CauseInfo> all_causes() {
    return CAUSES;
}

} // namespace corvane
