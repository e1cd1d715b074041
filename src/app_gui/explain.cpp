#include "app_gui/explain.hpp"

#include <QRegularExpression>

#include <algorithm>
#include <array>

namespace corvane::app_gui {

namespace {

struct Explanation {
    const char* pattern; // a regular expression for the English text
    const char* chinese; // what failed and what to do
};

// The first that matches explains the message; the order puts the precise ones first.
const std::array<Explanation, 15> EXPLANATIONS{{
    {R"(^APP segment .* is outside its region)",
     "APP 的数据超出了它的区域 (APP 地址到标志地址之间): 请检查 APP 地址、标志地址, 或 APP "
     "的链接地址。"},
    {R"(^bootloader segment .* is outside its region)",
     "Bootloader 的数据超出了它的区域 (Flash 起始到 APP 地址之间): 请调大 APP 地址, 或检查 "
     "Bootloader 的链接地址。"},
    {R"(^bootloader \(\d+ bytes\) exceeds APP offset)",
     "Bootloader 比 APP 地址之前的空间大: 请调大 APP 地址, 或换用更小的 Bootloader。"},
    {R"(^APP end address exceeds the flag address)",
     "APP 的末尾超过了有效标志地址: 请调大标志地址, 或换用更小的 APP。"},
    {R"(^APP address is outside the flash range)",
     "APP 地址不在 Flash 范围内: 请检查 APP 地址和 Flash 大小。"},
    {R"(^flag address is outside the flash range)",
     "有效标志地址不在 Flash 范围内: 请检查标志地址和 Flash 大小 (标志占最后 4 字节)。"},
    {R"(^flash size is larger than)", "Flash 大小超出了任何芯片: 请检查 Flash 大小。"},
    {R"(output .* is one of the input files)", "输出文件不能是输入文件之一: 请另选输出文件名。"},
    {R"(byte order mark)",
     "固件文本以 UTF-8 BOM 开头, OpenOCD 会把它当作原始字节写入: 请去掉 BOM 后重新保存。"},
    {R"((Intel HEX|S-record) line \d+)",
     "固件文件已损坏 (内容与校验不符): 请重新生成或重新复制该文件, 不要用文本编辑器修改。"},
    {R"(ELF file|not an ELF|-bit ELF|little-endian ELF)",
     "无法读取 ELF 文件: 请确认它是 ARM 32 位 ELF, 或改用编译器生成的 HEX/BIN。"},
    {R"(segments at .* overlap)", "固件中有互相重叠的数据段: 请检查链接脚本后重新生成。"},
    {R"(more than \d+ (bytes|separate runs))", "固件文件过大, 不是本芯片的固件: 请检查所选文件。"},
    {R"((outside|beyond) the 32-bit (address space|range))",
     "数据超出了 32 位地址范围: 请检查基地址或 APP 地址。"},
    {R"(too large to read)", "文件过大, 不是固件: 请检查所选文件。"},
}};

const Explanation* explanation_of(const QString& message) {
    for (const Explanation& e : EXPLANATIONS)
        if (QRegularExpression(e.pattern).match(message).hasMatch())
            return &e;
    return nullptr;
}

// Chinese already: Corvane's own messages. A file name alone (固件.hex: checksum ...) does not
// make an English message Chinese, but the explanations know those.
bool holds_chinese(const QString& text) {
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.unicode() >= 0x2E80; });
}

} // namespace

QString in_chinese(const QString& message) {
    if (const Explanation* e = explanation_of(message))
        return QString(e->chinese) + "\n" + message;
    if (message.trimmed().isEmpty() || holds_chinese(message))
        return message;
    return "操作未能完成, 原因见下面的英文说明: 请检查所选文件和参数。\n" + message;
}

QString in_chinese_line(const QString& message) {
    return in_chinese(message).replace('\n', ' ');
}

} // namespace corvane::app_gui
