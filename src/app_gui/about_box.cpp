#include "app_gui/about_box.hpp"

#include "app_gui/theme.hpp"
#include "app_gui/widget_helpers.hpp"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#ifndef CORVANE_REPOSITORY_URL
#define CORVANE_REPOSITORY_URL ""
#endif

namespace corvane::app_gui {

AboutBox::AboutBox(QWidget* owner) : QDialog(owner) {
    setObjectName("about_dialog");
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QString("关于 %1").arg(APP_NAME));
    setWindowModality(Qt::ApplicationModal);
    auto* lay = new QVBoxLayout(this);
    lay->setContentsMargins(26, 20, 26, 20);
    lay->setSpacing(4);
    lay->setSizeConstraint(QLayout::SetFixedSize); // not resizable
    QLabel* name = label(APP_NAME, this);
    name->setFont(TITLE_FONT());
    lay->addWidget(name);
    lay->addWidget(
        label(QString("v%1 — GD32E230 固件烧录与打包工具").arg(APP_VERSION), this, "muted"));
    lay->addSpacing(10);
    for (const char* line :
         {"烧录器: DAPLink / CMSIS-DAP (USB 与 TCP) · GD-Link · ST-Link · J-Link, 经 OpenOCD",
          "设备操作: 检测 / 烧录 / 擦除 / 读取 / 复位 / 比对 / 查空 / 解除与设置读保护",
          "只写入有变化的页, 进度与剩余时间; 芯片卡片显示型号、Flash 与读保护",
          "量产: 逐块烧录, 序列号, UID 防重复, CSV 日志",
          "补齐 Pad: BIN 尾部补 0xFF 对齐页边界, 适配 Bootloader Y-Modem",
          "拼接 Merge: Bootloader + APP (BIN/HEX/ELF) + 有效标志 → 整片镜像",
          "命令行与 JSON 输出, 便于脚本; 发布包内置 OpenOCD, 解压即用", "作者: Corvane 项目开发者"})
        lay->addWidget(label(QString("·  %1").arg(line), this));
    const QString repository = CORVANE_REPOSITORY_URL;
    if (!repository.isEmpty()) {
        lay->addSpacing(8);
        QLabel* repo = label("仓库:  " + repository, this, "result");
        repo->setObjectName("about_repository");
        repo->setTextInteractionFlags(Qt::TextSelectableByMouse);
        lay->addWidget(repo);
    }
    lay->addSpacing(12);
    auto* close = new QPushButton("关闭", this);
    close->setObjectName("btn_about_close");
    close->setFixedWidth(84);
    close->setDefault(true);
    connect(close, &QPushButton::clicked, this, &QDialog::close);
    lay->addWidget(close, 0, Qt::AlignRight);
}

} // namespace corvane::app_gui
