// The pad and merge dialogs, the flash map and the about box.
#include "gui_fixture.hpp"
#include "image_files.hpp"

#include "app_gui/flash_map.hpp"
#include "common/error.hpp"
#include "common/text.hpp"
#include "fw_image/fw_image.hpp"

#include <QComboBox>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app_gui::FlashLayout;
using app_gui::MapRegion;

QString q(const std::string& s) {
    return QString::fromStdString(s);
}
QString q(const fs::path& p) {
    return q(path_text(p));
}

class DialogsTest : public GuiTest {
protected:
    DialogsTest() { start(); }

    fs::path file_of_size(const char* name, std::size_t size) const {
        write_bytes(home / name, pattern_bytes(size));
        return home / name;
    }

    // The one error box the last action showed.
    ScriptedHost::Request only_error() const {
        const auto errors = host->errors();
        EXPECT_EQ(errors.size(), 1u);
        return errors.empty() ? ScriptedHost::Request{} : errors.front();
    }

    void fill_merge(QDialog* d, const fs::path& bl, const fs::path& app_bin,
                    const fs::path& out) const {
        set_field("bootloader", q(bl), d);
        set_field("app", q(app_bin), d);
        set_field("merge_out", q(out), d);
    }
};

TEST_F(DialogsTest, PadInputProposesPaddedOutputName) {
    QDialog* d = open("btn_pad");
    const struct {
        QString chosen;
        QString proposed;
    } cases[] = {
        {"D:/fw/app.bin", "D:/fw/app_pad.bin"},
        {"/fw/v1.2/firmware", "/fw/v1.2/firmware_pad"},
        {"/fw/.bin", "/fw/.bin_pad"},
    };
    for (const auto& c : cases) {
        host->file_answers = {c.chosen};
        click("browse_pad_in", d);
        EXPECT_EQ(widget<QLineEdit>("pad_in", d)->text(), c.chosen);
        EXPECT_EQ(widget<QLineEdit>("pad_out", d)->text(), c.proposed);
    }
    const auto& ask = host->requests.back();
    EXPECT_EQ(ask.title, "选择需要补齐的 BIN");
    ASSERT_EQ(ask.filters.size(), 2);
    EXPECT_EQ(ask.filters[1].name, "所有文件");

    host->file_answers = {std::nullopt};
    click("browse_pad_in", d);
    EXPECT_EQ(field_text("pad_in", d), "/fw/.bin");

    host->file_answers = {QString("/out/mine.bin")};
    click("browse_pad_out", d);
    EXPECT_EQ(field_text("pad_out", d), "/out/mine.bin");
    EXPECT_EQ(host->requests.back().title, "保存补齐后的 BIN");
    EXPECT_EQ(host->requests.back().default_extension, ".bin");
}

TEST_F(DialogsTest, MergeOutputFollowsTheApplicationReplacingAnEarlierChoice) {
    QDialog* d = open("btn_merge");
    host->file_answers = {QString("/out/mine.bin"), QString("/boot/bl.bin"),
                          QString("/apps/app.hex"), QString("/boot/bl2.bin")};
    click("browse_merge_out", d);
    EXPECT_EQ(host->requests.back().title, "保存拼接后的镜像");
    click("browse_bl", d); // no application yet: the chosen output stays
    EXPECT_EQ(host->requests.back().title, "选择 Bootloader BIN");
    EXPECT_EQ(field_text("merge_out", d), "/out/mine.bin");
    click("browse_app", d);
    EXPECT_EQ(host->requests.back().title, "选择 APP BIN");
    EXPECT_EQ(widget<QLineEdit>("merge_out", d)->text(), "/apps/app_BL.hex");
    set_field("merge_out", "/out/again.bin", d);
    click("browse_bl", d);
    EXPECT_EQ(field_text("bootloader", d), "/boot/bl2.bin");
    EXPECT_EQ(field_text("merge_out", d), "/apps/app_BL.hex");
    host->file_answers = {QString("/apps/app.AXF")}; // an ELF: the image is written as a BIN
    click("browse_app", d);
    EXPECT_EQ(field_text("merge_out", d), "/apps/app_BL.bin");
}

TEST_F(DialogsTest, PadReportsSizesLogsAndSaves) {
    QDialog* d = open("btn_pad");
    const fs::path in = file_of_size("app.bin", 5000);
    const fs::path out = home / "app_pad.bin";
    set_field("pad_in", " " + q(in) + " ", d);
    set_field("pad_out", q(out), d);
    pick("pad_align", "2048", d);
    click("btn_do_pad", d);

    EXPECT_TRUE(host->errors().empty());
    EXPECT_EQ(widget<QLabel>("pad_result", d)->text(),
              "原始 5000 B → 补齐后 6144 B (+1144), 对齐 2048 B");
    const auto bytes = read_bytes(out);
    ASSERT_EQ(bytes.size(), 6144u);
    EXPECT_EQ(bytes[5000], 0xFF);
    EXPECT_EQ(bytes[6143], 0xFF);
    EXPECT_EQ(last_log(), QString("补齐完成: %1 → %2").arg(q(in), q(out)));
    EXPECT_EQ(widget<QLabel>("lbl_status")->text(), "状态: 补齐完成");
    EXPECT_EQ(config::load_settings(host->settings_location())["pad_align"], "2048");
}

TEST_F(DialogsTest, PadFillByteFromFieldOrFF) {
    QDialog* d = open("btn_pad");
    const fs::path in = file_of_size("app.bin", 1000);
    const struct {
        QString fill;
        std::uint8_t expected;
    } cases[] = {{"0x00", 0x00}, {"0x1A5", 0xA5}, {"zz", 0xFF}, {"", 0xFF}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fill.toStdString());
        set_field("pad_in", q(in), d);
        set_field("pad_out", q(home / "out.bin"), d);
        set_field("pad_byte", c.fill, d);
        click("btn_do_pad", d);
        const auto bytes = read_bytes(home / "out.bin");
        ASSERT_EQ(bytes.size(), 1024u);
        EXPECT_EQ(bytes[1023], c.expected);
    }
}

// The alignment is picked from a list; a stored value outside it still reaches the checks. A
// refused check keeps the result shown before it (that of an earlier pad where the alignment
// allows one, else none); a pad that failed clears it and says so in the status bar.
TEST_F(DialogsTest, PadErrorsShowTheirBoxAndKeepTheResult) {
    const fs::path in = file_of_size("app.bin", 100);
    const struct {
        QString in, out, align;
        QString title, message;
        bool logged;
    } cases[] = {
        {"", "out.bin", "1024", "缺少文件", "请选择需要补齐的 BIN。", false},
        {q(home / "missing.bin"), "out.bin", "1024", "缺少文件", "请选择需要补齐的 BIN。", false},
        {q(home.path()), "out.bin", "1024", "缺少文件", "请选择需要补齐的 BIN。", false},
        {q(in), "  ", "1024", "缺少文件", "请设置输出文件。", false},
        {q(in), "out.bin", "0", "参数错误", "对齐字节无效。", false},
        {q(in), "out.bin", "-1k", "参数错误", "对齐字节无效。", false},
        {q(in), "out.bin", "abc", "参数错误", "对齐字节无效。", false},
        {q(in), q(home / "no/such/dir/out.bin"), "1024", "补齐失败", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.in + " | " + c.out + " | " + c.align).toStdString());
        write_settings({{"pad_align", c.align.toStdString()}});
        start();
        QDialog* d = open("btn_pad");
        QString earlier; // a result to keep, where the alignment allows one
        if (c.align == "1024") {
            set_field("pad_in", q(in), d);
            set_field("pad_out", q(home / "earlier.bin"), d);
            click("btn_do_pad", d);
            earlier = widget<QLabel>("pad_result", d)->text();
            ASSERT_FALSE(earlier.isEmpty());
        }
        host->requests.clear();
        set_field("pad_in", c.in, d);
        set_field("pad_out", c.out, d);
        const QStringList before = log();
        click("btn_do_pad", d);
        const auto error = only_error();
        EXPECT_EQ(error.title, c.title);
        if (c.logged) {
            EXPECT_FALSE(error.message.isEmpty());
            EXPECT_EQ(last_log(), "补齐失败: " + QString(error.message).replace('\n', ' '));
            EXPECT_FALSE(fs::exists(home / "no/such/dir"));
            EXPECT_TRUE(widget<QLabel>("pad_result", d)->text().isEmpty());
            EXPECT_EQ(widget<QLabel>("lbl_status")->text(), "状态: 补齐失败");
        } else {
            EXPECT_EQ(error.message, c.message);
            EXPECT_EQ(log(), before);
            EXPECT_EQ(widget<QLabel>("pad_result", d)->text(), earlier);
        }
    }
}

TEST_F(DialogsTest, MergeWithDefaultsWritesWholeFlashImage) {
    QDialog* d = open("btn_merge");
    const fs::path out = home / "full image.bin";
    fill_merge(d, file_of_size("bl.bin", 8192), file_of_size("app.bin", 20480), out);
    click("btn_do_merge", d);

    EXPECT_TRUE(host->errors().empty());
    EXPECT_EQ(widget<QLabel>("merge_result", d)->text(),
              "BL 8192 B @0x08000000 | APP 20480 B @0x08002000 | 镜像 65536 B | 标志 @0x0800FFFC");
    const auto image = read_bytes(out);
    ASSERT_EQ(image.size(), 65536u);
    EXPECT_EQ(std::vector<std::uint8_t>(image.end() - 4, image.end()),
              std::vector<std::uint8_t>(4, 0xEE));
    EXPECT_EQ(last_log(), "拼接完成: " + q(out));
    EXPECT_EQ(widget<QLabel>("lbl_status")->text(), "状态: 拼接完成");
    EXPECT_EQ(config::load_settings(host->settings_location())["merge_out"], path_text(out));
}

TEST_F(DialogsTest, MergeFlagValueFromFieldOrDefault) {
    QDialog* d = open("btn_merge");
    fill_merge(d, file_of_size("bl.bin", 10), file_of_size("app.bin", 10), home / "out.bin");
    const struct {
        QString value;
        std::vector<std::uint8_t> word;
    } cases[] = {
        {"0x12345678", {0x78, 0x56, 0x34, 0x12}},
        {"not a number", {0xEE, 0xEE, 0xEE, 0xEE}},
        {"", {0xEE, 0xEE, 0xEE, 0xEE}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.toStdString());
        set_field("flag_value", c.value, d);
        click("btn_do_merge", d);
        const auto image = read_bytes(home / "out.bin");
        ASSERT_EQ(image.size(), 65536u);
        EXPECT_EQ(std::vector<std::uint8_t>(image.begin() + 0xFFFC, image.end()), c.word);
    }
}

// After a merge that failed, nothing still tells of the success before it.
TEST_F(DialogsTest, AFailedMergeReplacesTheEarlierSuccess) {
    QDialog* d = open("btn_merge");
    set_field("bootloader", q(file_of_size("bl.bin", 8192)), d);
    set_field("app", q(file_of_size("app.bin", 100)), d);
    set_field("merge_out", q(home / "out.bin"), d);
    click("btn_do_merge", d);
    ASSERT_FALSE(widget<QLabel>("merge_result", d)->text().isEmpty());
    ASSERT_EQ(widget<QLabel>("lbl_status")->text(), "状态: 拼接完成");

    set_field("merge_out", q(home / "out.bin/inside.bin"), d); // a file cannot hold another
    click("btn_do_merge", d);
    ASSERT_EQ(only_error().title, "拼接失败");
    EXPECT_TRUE(widget<QLabel>("merge_result", d)->text().isEmpty());
    EXPECT_EQ(widget<QLabel>("lbl_status")->text(), "状态: 拼接失败");
    EXPECT_TRUE(widget<QLabel>("lbl_status")->property("failed").toBool());
}

TEST_F(DialogsTest, MergeErrorsShowTheirBox) {
    QDialog* d = open("btn_merge");
    const fs::path bl = file_of_size("bl.bin", 8192);
    const fs::path long_bl = file_of_size("long.bin", 8193);
    const fs::path app_bin = file_of_size("app.bin", 100);
    const fs::path out = home / "out.bin";
    const struct {
        fs::path bl, app;
        QString out, app_addr, flash;
        QString title, message;
        bool logged;
    } cases[] = {
        {"", app_bin, "o.bin", "0x08002000", "64k", "缺少文件", "请选择 Bootloader BIN。", false},
        {home / "none.bin", app_bin, "o.bin", "0x08002000", "64k", "缺少文件",
         "请选择 Bootloader BIN。", false},
        {bl, "", "o.bin", "0x08002000", "64k", "缺少文件", "请选择 APP BIN。", false},
        {bl, app_bin, " ", "0x08002000", "64k", "缺少文件", "请设置输出文件。", false},
        {bl, app_bin, q(out), "xyz", "64k", "参数错误", "地址或 Flash 大小无效。", false},
        {bl, app_bin, q(out), "0x08002000", "", "参数错误", "地址或 Flash 大小无效。", false},
        // The layout's English follows a Chinese sentence that says what to do.
        {long_bl, app_bin, q(out), "0x08002000", "64k", "拼接失败",
         "Bootloader 比 APP 地址之前的空间大: 请调大 APP 地址, 或换用更小的 Bootloader。\n"
         "bootloader (8193 bytes) exceeds APP offset (8192 bytes)",
         true},
        {bl, app_bin, q(out), "0x07FFF000", "64k", "拼接失败",
         "APP 地址不在 Flash 范围内: 请检查 APP 地址和 Flash 大小。\n"
         "APP address is outside the flash range",
         true},
        {bl, app_bin, q(home / "no/dir/o.bin"), "0x08002000", "64k", "拼接失败", {}, true},
        {bl, app_bin, q(out), "0x08002000", "0x7FFFFFFFFFFFFFFF", "拼接失败",
         "Flash 大小超出了任何芯片: 请检查 Flash 大小。\nflash size is larger than 16777216 bytes",
         true},
        {bl, app_bin, q(out), "0x7FFFFFFFFFFFFFFF", "64k", "拼接失败",
         "APP 地址不在 Flash 范围内: 请检查 APP 地址和 Flash 大小。\n"
         "APP address is outside the flash range",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.toStdString());
        host->requests.clear();
        set_field("bootloader", q(c.bl), d);
        set_field("app", q(c.app), d);
        set_field("merge_out", c.out, d);
        set_field("app_addr", c.app_addr, d);
        set_field("merge_flash", c.flash, d);
        const QStringList before = log();
        click("btn_do_merge", d);
        const auto error = only_error();
        EXPECT_EQ(error.title, c.title);
        if (!c.message.isEmpty()) {
            EXPECT_EQ(error.message, c.message);
        }
        if (c.logged) {
            EXPECT_EQ(last_log(), "拼接失败: " + QString(error.message).replace('\n', ' '));
        } else {
            EXPECT_EQ(log(), before);
        }
        EXPECT_FALSE(fs::exists(out));
        EXPECT_TRUE(widget<QLabel>("merge_result", d)->text().isEmpty());
    }
}

TEST_F(DialogsTest, TwoPadDialogsShowAndEditTheSameFields) {
    QDialog* first = open("btn_pad");
    QDialog* second = open("btn_pad");
    ASSERT_NE(first, second);
    type("pad_in", "/fw/a.bin", first);
    EXPECT_EQ(widget<QLineEdit>("pad_in", second)->text(), "/fw/a.bin");
    pick("pad_align", "4096", second);
    EXPECT_EQ(widget<QComboBox>("pad_align", first)->currentText(), "4096");
    type("pad_byte", "0", second); // appended to 0xFF
    EXPECT_EQ(widget<QLineEdit>("pad_byte", first)->text(), "0xFF0");
    first->close();
    second->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QDialog* third = open("btn_pad");
    EXPECT_EQ(widget<QLineEdit>("pad_in", third)->text(), "/fw/a.bin");
    EXPECT_EQ(field_text("pad_align", third), "4096");
}

TEST_F(DialogsTest, DialogsHaveTheirTitlesAndSitInTheUpperMiddle) {
    app->show();
    app->move(100, 60);
    const struct {
        const char* button;
        QString title;
        QSize size;
    } cases[] = {
        {"btn_pad", "固件工具 — 补齐 (Pad)", {680, 300}},
        {"btn_merge", "固件工具 — 拼接 (Merge)", {720, 420}},
    };
    for (const auto& c : cases) {
        QDialog* d = open(c.button);
        EXPECT_EQ(d->windowTitle(), c.title);
        EXPECT_EQ(d->size(), c.size);
        EXPECT_EQ(d->minimumSize(), d->maximumSize()); // not resizable
        const QPoint origin = app->mapToGlobal(QPoint(0, 0));
        EXPECT_EQ(d->pos(), origin + QPoint(std::max(0, (app->width() - c.size.width()) / 2),
                                            std::max(0, (app->height() - c.size.height()) / 4)));
        EXPECT_TRUE(d->isVisible());
    }
}

QList<QDialog*> visible_about_boxes(QWidget* app) {
    QList<QDialog*> boxes;
    for (QDialog* d : app->findChildren<QDialog*>("about_dialog"))
        if (d->isVisible())
            boxes << d;
    return boxes;
}

TEST_F(DialogsTest, AboutBoxTakesAllInputUntilClosed) {
    app->show();
    QDialog* pad = open("btn_pad");
    QDialog* about = open("btn_about");
    EXPECT_EQ(about->windowTitle(), "关于 Corvane");
    QStringList texts;
    for (const QLabel* l : about->findChildren<QLabel*>())
        texts << l->text();
    EXPECT_TRUE(texts.contains(QString("v%1 — GD32E230 固件烧录与打包工具").arg(CORVANE_VERSION)));
    // The features as they are now: production and the checks of the chip's content too.
    EXPECT_TRUE(texts.contains("·  量产: 逐块烧录, 序列号, UID 防重复, CSV 日志"));
    EXPECT_TRUE(texts.contains(
        "·  设备操作: 检测 / 烧录 / 擦除 / 读取 / 复位 / 比对 / 查空 / 解除与设置读保护"));
    EXPECT_EQ(texts.filter("·  ").size(), 8);
    // This build names no repository, so there is no line for it.
    EXPECT_TRUE(texts.filter("仓库").isEmpty());

    // Neither the main window nor a tool dialog reacts while the box is open.
    const int lines = static_cast<int>(log().size());
    click_on_screen("btn_clear");
    EXPECT_EQ(log().size(), lines);
    host->file_answers = {QString("/fw/blocked.bin")};
    click_on_screen("browse_pad_in", pad);
    EXPECT_TRUE(host->requests.empty());
    host->file_answers.clear();

    click_on_screen("btn_about_close", about);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    click_on_screen("btn_clear");
    EXPECT_TRUE(log().isEmpty());
}

TEST_F(DialogsTest, SecondAboutRequestGivesNoSecondBox) {
    app->show();
    auto* about = widget<QPushButton>("btn_about");
    const QPoint at = about->mapTo(app.get(), about->rect().center());
    QTest::mouseDClick(app->windowHandle(), Qt::LeftButton, {}, at);
    click("btn_about"); // a request however it comes
    process_events_for(300ms);
    const QList<QDialog*> boxes = visible_about_boxes(app.get());
    ASSERT_EQ(boxes.size(), 1);
    QTest::keyClick(boxes.first(), Qt::Key_Escape);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(app->findChildren<QDialog*>("about_dialog").isEmpty());
    click_on_screen("btn_clear"); // the main window takes input again
    EXPECT_TRUE(log().isEmpty());
}

// Enter in a field of a tool dialog runs nothing: no chooser opens, no file is written.
TEST_F(DialogsTest, EnterInToolDialogFieldsPressesNoButton) {
    const fs::path pad_in = file_of_size("in.bin", 100);
    const fs::path bl = file_of_size("bl.bin", 100);
    const fs::path app_bin = file_of_size("app.bin", 100);
    const struct {
        const char* button;
        const char* fields[3];
    } cases[] = {{"btn_pad", {"pad_in", "pad_out", "pad_byte"}},
                 {"btn_merge", {"bootloader", "merge_out", "flag_value"}}};
    for (const auto& c : cases) {
        QDialog* d = open(c.button);
        if (c.button == std::string("btn_pad")) {
            set_field("pad_in", q(pad_in), d);
            set_field("pad_out", q(home / "padded.bin"), d);
        } else {
            fill_merge(d, bl, app_bin, home / "merged.bin");
        }
        for (const char* field : c.fields) {
            SCOPED_TRACE(field);
            auto* edit = widget<QLineEdit>(field, d);
            edit->setFocus();
            QTest::keyClick(edit, Qt::Key_Return);
            QTest::keyClick(edit, Qt::Key_Enter);
        }
        EXPECT_TRUE(d->isVisible());
        d->close();
    }
    EXPECT_TRUE(host->requests.empty());
    EXPECT_FALSE(fs::exists(home / "padded.bin"));
    EXPECT_FALSE(fs::exists(home / "merged.bin"));
}

// ---------------------------------------------------------------------------------------------
// Flash map

std::vector<std::tuple<MapRegion::Kind, std::int64_t, std::int64_t, bool>>
regions(const FlashLayout& l) {
    std::vector<std::tuple<MapRegion::Kind, std::int64_t, std::int64_t, bool>> out;
    for (const MapRegion& r : l.regions)
        out.emplace_back(r.kind, r.start, r.size, r.bad);
    return out;
}

using K = MapRegion::Kind;

TEST(FlashMap, DefaultLayoutShowsRegionsAndTheFillBetween) {
    const FlashLayout l = app_gui::flash_layout(4096, 20480, 0x08002000, 0x0800FFFC, 0x10000);
    EXPECT_TRUE(l.problem.isEmpty());
    EXPECT_EQ(regions(l), (decltype(regions(l)){{K::Bootloader, 0x08000000, 4096, false},
                                                {K::Gap, 0x08001000, 4096, false},
                                                {K::App, 0x08002000, 20480, false},
                                                {K::Gap, 0x08007000, 0x8FFC, false},
                                                {K::Flag, 0x0800FFFC, 4, false}}));
}

TEST(FlashMap, BootloaderLongerThanAppOffsetMarksBothRed) {
    const FlashLayout l = app_gui::flash_layout(8193, 20480, 0x08002000, 0x0800FFFC, 0x10000);
    EXPECT_EQ(l.problem, "bootloader (8193 bytes) exceeds APP offset (8192 bytes)");
    EXPECT_EQ(regions(l), (decltype(regions(l)){{K::Bootloader, 0x08000000, 8193, true},
                                                {K::App, 0x08002000, 20480, true},
                                                {K::Gap, 0x08007000, 0x8FFC, false},
                                                {K::Flag, 0x0800FFFC, 4, false}}));
}

// The map gives the merge's own verdict: for each layout it names the message the merge
// fails with, or none when the merge succeeds.
TEST(FlashMap, AgreesWithTheMergeItself) {
    TempDir dir;
    const struct {
        std::int64_t bl, app, app_addr, flag_addr, flash;
        std::vector<K> red;
    } cases[] = {
        {8192, 20480, 0x08002000, 0x0800FFFC, 0x10000, {}},
        {8192, 0x0DFFC, 0x08002000, 0x0800FFFC, 0x10000, {}}, // application ends at the flag
        {8192, 0x0DFFD, 0x08002000, 0x0800FFFC, 0x10000, {K::App, K::Flag}},
        {100, 100, 0x08010000, 0x0800FFFC, 0x10000, {K::App}},
        // The address is to blame, not the bootloader it runs into.
        {100, 100, 0x07FFFFFF, 0x0800FFFC, 0x10000, {K::App}},
        {100, 100, 0xFFFFFFFF, 0x0800FFFC, 0x10000, {K::App}},
        // The flag is to blame, not the application whose region it would end.
        {100, 100, 0x08002000, 0x07FFFFFC, 0x10000, {K::Flag}},
        {100, 100, 0x08002000, 0x0800FFFC, fw_image::MAX_IMAGE_SIZE, {}},
        {100, 100, 0x08002000, 0x0800FFFD, 0x10000, {K::Flag}},
        {100, 100, 0x08002000, 0x08001000, 0x10000, {K::App}}, // flag below the application
        {100, 100, 0x08002000, 0x08007FFC, 0x8000, {}},
        {0x9000, 100, 0x08002000, 0x08007FFC, 0x8000, {K::Bootloader, K::App, K::Flag}},
        // Numbers no flash can have: a message, never an overflow.
        {100, 100, 0x08002000, 0x0800FFFC, INT64_MAX, {}},
        {100, 100, 0x08002000, 0x0800FFFC, fw_image::MAX_IMAGE_SIZE + 1, {}},
        {100, 100, INT64_MAX, 0x0800FFFC, 0x10000, {}},
        {100, 100, INT64_MIN, 0x0800FFFC, 0x10000, {}}, // an address off the bar: only words
        {100, 100, 0x08002000, INT64_MAX, 0x10000, {}},
        {100, 100, 0x08002000, INT64_MIN, 0x10000, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bl);
        SCOPED_TRACE(c.app_addr);
        write_bytes(dir / "bl.bin", pattern_bytes(static_cast<std::size_t>(c.bl)));
        write_bytes(dir / "app.bin", pattern_bytes(static_cast<std::size_t>(c.app)));
        QString merge_says;
        try {
            fw_image::merge_firmware(dir / "bl.bin", dir / "app.bin", dir / "out.bin", c.app_addr,
                                     c.flag_addr, c.flash);
        } catch (const ArgumentError& e) {
            merge_says = e.what();
        }
        const FlashLayout l = app_gui::flash_layout(c.bl, c.app, c.app_addr, c.flag_addr, c.flash);
        EXPECT_EQ(l.problem, merge_says);
        std::vector<K> red;
        for (const MapRegion& r : l.regions)
            if (r.bad)
                red.push_back(r.kind);
        EXPECT_EQ(red, c.red);
    }
}

// Whatever is typed, everything the map draws or labels lies inside the 32-bit address space.
TEST(FlashMap, AbsurdNumbersStayInTheAddressSpace) {
    constexpr std::int64_t BIG = INT64_MAX, SMALL = INT64_MIN;
    const struct {
        std::int64_t app_addr, flag_addr, flash;
    } cases[] = {{0x08002000, 0x0800FFFC, BIG}, {BIG, BIG, 0x10000},  {SMALL, SMALL, 0x10000},
                 {BIG, 0x0800FFFC, 4},          {0x08002000, BIG, 4}, {-1, -4, 0x1000000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.app_addr);
        const FlashLayout l = app_gui::flash_layout(8192, 100, c.app_addr, c.flag_addr, c.flash);
        EXPECT_FALSE(l.problem.isEmpty());
        EXPECT_LE(l.size, fw_image::MAX_IMAGE_SIZE);
        for (const MapRegion& r : l.regions) {
            EXPECT_GE(r.start, 0);
            EXPECT_LE(r.start + r.size, std::int64_t{0x100000004});
        }
    }
}

TEST(FlashMap, UnusableNumbersLeaveNothingToDraw) {
    EXPECT_EQ(app_gui::flash_layout(1, 1, std::nullopt, 0x0800FFFC, 0x10000).problem,
              "地址或 Flash 大小无效。");
    // A flash of no size is the size's fault, not the application address's.
    for (const std::int64_t flash : {0, -1}) {
        const FlashLayout l = app_gui::flash_layout(1, 1, 0x08002000, 0x0800FFFC, flash);
        EXPECT_EQ(l.problem, "地址或 Flash 大小无效。");
        EXPECT_TRUE(l.regions.empty());
    }
    // No files chosen yet: the addresses still show.
    const FlashLayout empty =
        app_gui::flash_layout(std::nullopt, std::nullopt, 0x08002000, 0x0800FFFC, 0x10000);
    EXPECT_TRUE(empty.problem.isEmpty());
    EXPECT_EQ(empty.regions.front().kind, K::Gap);
}

// HEX and ELF parts keep their own addresses; the map draws each segment where it lands and
// gives the merge's own verdict.
TEST(FlashMap, HexAndElfPartsAgreeWithTheMerge) {
    TempDir dir;
    const struct {
        std::uint32_t bl_at, app_at;
        std::vector<K> red;
    } cases[] = {
        {0x08000000, 0x08003000, {}},
        {0x08001F00, 0x08003000, {K::Bootloader}},   // runs into the application's region
        {0x08000000, 0x08001000, {K::App}},          // below the application address
        {0x08000000, 0x0800FF80, {K::App, K::Flag}}, // onto the flag word
        {0x08000000, 0x08010010, {K::App}},          // beyond the flash
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.app_at);
        write_intel_hex(dir / "bl.hex", c.bl_at, pattern_bytes(0x200));
        write_elf32_arm(dir / "app.elf", c.app_at, pattern_bytes(0x100));
        QString merge_says;
        try {
            fw_image::merge_firmware(dir / "bl.hex", dir / "app.elf", dir / "out.bin", 0x08002000,
                                     0x0800FFFC, 0x10000);
        } catch (const ArgumentError& e) {
            merge_says = e.what();
        }
        const auto part = [](const fs::path& p) {
            return fw_image::MergePart::of(fw_image::read_image(p, 0));
        };
        const FlashLayout l = app_gui::flash_layout_of(part(dir / "bl.hex"), part(dir / "app.elf"),
                                                       0x08002000, 0x0800FFFC, 0x10000);
        EXPECT_EQ(l.problem, merge_says);
        std::vector<K> red;
        for (const MapRegion& r : l.regions) {
            if (r.kind == K::Bootloader) {
                EXPECT_EQ(r.start, c.bl_at);
            }
            if (r.kind == K::App) {
                EXPECT_EQ(r.start, c.app_at);
            }
            if (r.bad)
                red.push_back(r.kind);
        }
        EXPECT_EQ(red, c.red);
    }
}

TEST_F(DialogsTest, MergeDialogTakesHexAndShowsItsSegments) {
    QDialog* d = open("btn_merge");
    auto* map = widget<app_gui::FlashMapView>("flash_map", d);
    write_intel_hex(home / "app.hex", 0x08004000, pattern_bytes(0x1000));
    const fs::path out = home / "full.hex";
    fill_merge(d, file_of_size("bl.bin", 4096), home / "app.hex", out);
    EXPECT_TRUE(map->layout_now().problem.isEmpty());
    EXPECT_EQ(regions(map->layout_now()),
              (decltype(regions(map->layout_now())){{K::Bootloader, 0x08000000, 4096, false},
                                                    {K::Gap, 0x08001000, 0x3000, false},
                                                    {K::App, 0x08004000, 0x1000, false},
                                                    {K::Gap, 0x08005000, 0xAFFC, false},
                                                    {K::Flag, 0x0800FFFC, 4, false}}));
    click("btn_do_merge", d);
    EXPECT_TRUE(host->errors().empty());
    EXPECT_TRUE(read_text(out).starts_with(":020000040800F2\n"));
    const QStringList lines = log();
    ASSERT_GE(lines.size(), 2);
    EXPECT_TRUE(lines[lines.size() - 2].startsWith("拼接输出 CRC-32 0x"))
        << lines.join("\n").toStdString();
    EXPECT_TRUE(lines[lines.size() - 2].endsWith("  65536 B"));
    EXPECT_EQ(last_log(), "拼接完成: " + q(out));

    write_text(home / "app.hex", ":0100000055AB\n"); // a damaged file: its reader's message
    set_field("app", q(home / "app.hex"), d);
    EXPECT_EQ(map->layout_now().problem,
              "app.hex: Intel HEX line 1: checksum 0xAB is wrong (0xAA expected)");
}

TEST_F(DialogsTest, FlashMapFollowsTheFieldsLive) {
    QDialog* d = open("btn_merge");
    auto* map = widget<app_gui::FlashMapView>("flash_map", d);
    fill_merge(d, file_of_size("bl.bin", 8192), file_of_size("app.bin", 1024), home / "o.bin");
    EXPECT_TRUE(map->layout_now().problem.isEmpty());
    widget<QLineEdit>("app_addr", d)->clear();
    type("app_addr", "0x08001000", d);
    EXPECT_EQ(map->layout_now().problem, "bootloader (8192 bytes) exceeds APP offset (4096 bytes)");
    type("merge_flash", "0", d); // 0x100000
    EXPECT_EQ(map->layout_now().size, 0x100000);
}

// The map reads a part by its content, as the merge does: HEX text in a file named .bin lands
// at its own addresses. A file is read again only when its name, size or time changes, not for
// every key typed into the addresses.
TEST_F(DialogsTest, FlashMapReadsEachFileAsTheMergeDoesAndOnlyWhenItChanged) {
    QDialog* d = open("btn_merge");
    auto* map = widget<app_gui::FlashMapView>("flash_map", d);
    const fs::path app_file = home / "app.bin";
    write_intel_hex(app_file, 0x08004000, pattern_bytes(0x1000));
    fill_merge(d, file_of_size("bl.bin", 4096), app_file, home / "o.bin");
    const auto app_start = [&] {
        for (const MapRegion& r : map->layout_now().regions)
            if (r.kind == K::App)
                return r.start;
        return std::int64_t{-1};
    };
    EXPECT_EQ(app_start(), 0x08004000);

    // Same size, same time: what is kept is shown while the addresses are typed.
    const auto written_at = fs::last_write_time(app_file);
    write_intel_hex(app_file, 0x08005000, pattern_bytes(0x1000));
    fs::last_write_time(app_file, written_at);
    widget<QLineEdit>("app_addr", d)->clear();
    type("app_addr", "0x08002000", d);
    EXPECT_EQ(app_start(), 0x08004000);

    // A file written since is read again.
    fs::last_write_time(app_file, written_at + std::chrono::seconds(1));
    widget<QLineEdit>("app_addr", d)->clear();
    type("app_addr", "0x08002000", d);
    EXPECT_EQ(app_start(), 0x08005000);
}

// What the map paints: on a flash of 16 MiB the small parts each keep pixels of their own, and
// a part whose address lies off the flash is not painted over the flag at the bar's end.
TEST_F(DialogsTest, FlashMapPaintsEachPartApartAndNothingOffTheFlash) {
    QDialog* d = open("btn_merge");
    d->show();
    auto* map = widget<app_gui::FlashMapView>("flash_map", d);
    fill_merge(d, file_of_size("bl.bin", 8192), file_of_size("app.bin", 1024), home / "o.bin");
    const auto parts = [&] {
        std::vector<std::pair<MapRegion, QRect>> out;
        for (const auto& placed : map->placed(map->width() - 1, QRect(0, 0, map->width() - 1, 26)))
            if (placed.first.kind != K::Gap)
                out.push_back(placed);
        return out;
    };
    set_field("merge_flash", "16m", d);
    ASSERT_TRUE(map->layout_now().problem.isEmpty());
    auto shown = parts();
    ASSERT_EQ(shown.size(), 3u);
    for (std::size_t i = 1; i < shown.size(); ++i)
        EXPECT_GT(shown[i].second.left(), shown[i - 1].second.right()) << i;

    set_field("merge_flash", "64k", d);
    set_field("app_addr", "0xFFFFFFFF", d);
    shown = parts();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].first.kind, K::Bootloader);
    EXPECT_EQ(shown[1].first.kind, K::Flag);
    EXPECT_FALSE(shown[1].first.bad);
    // Nothing red on the bar: the verdict under it names the address.
    const QImage image = map->grab().toImage();
    int red_pixels = 0;
    for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, 13);
        red_pixels += c.red() > 150 && c.green() < 110 && c.blue() < 110;
    }
    EXPECT_EQ(red_pixels, 0);
}

} // namespace
} // namespace corvane::test
