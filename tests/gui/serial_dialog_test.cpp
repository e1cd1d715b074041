// The 串口升级 dialog against the simulated bootloader on a pseudo-terminal pair.
#include "gui_fixture.hpp"
#include "ymodem_receiver.hpp"

#include "common/text.hpp"

#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

QString q(const fs::path& p) {
    return QString::fromStdString(path_text(p));
}

class SerialDialogTest : public GuiTest {
protected:
    SerialDialogTest() { start(); }

    QString dialog_log(QDialog* d) const {
        return widget<QPlainTextEdit>("ymodem_log", d)->toPlainText();
    }
    bool sending(QDialog* d) const {
        return widget<QPushButton>("btn_ymodem_stop", d)->isEnabled();
    }

    // The dialog sending to a bootloader that stops answering at the second block, once the
    // first has gone through.
    QDialog* send_to_stalling(const SimBootloader& board) {
        write_bytes(home / "app.bin", pattern_bytes(8192));
        QDialog* d = open("btn_serial");
        set_field("ymodem_file", q(home / "app.bin"), d);
        set_field("ymodem_port", QString::fromStdString(board.port()), d);
        click("btn_ymodem_send", d);
        EXPECT_TRUE(
            wait_until([&] { return widget<QProgressBar>("ymodem_progress", d)->value() > 0; }));
        return d;
    }
};

ReceiverScript stalling_at_the_second_block() {
    ReceiverScript script;
    script.stall_at = 2;
    return script;
}

// With no file of its own the dialog sends the firmware field's; the window stays responsive
// meanwhile, and the settings keep the port.
TEST_F(SerialDialogTest, SendsTheFirmwareFieldsFile) {
    const std::vector<std::uint8_t> data = pattern_bytes(3000, 2);
    write_bytes(home / "应用 app.bin", data);
    set_field("firmware", q(home / "应用 app.bin"));
    SimBootloader board;
    QDialog* d = open("btn_serial");
    set_field("ymodem_port", QString::fromStdString(board.port()), d);
    set_field("ymodem_baud", "57600", d);
    click("btn_ymodem_send", d);
    EXPECT_TRUE(sending(d));
    ASSERT_TRUE(wait_until([&] { return !sending(d); })) << dialog_log(d).toStdString();
    const Received got = board.result();
    std::vector<std::uint8_t> padded = data;
    padded.resize(3072, 0xFF);
    EXPECT_EQ(got.data, padded);
    EXPECT_EQ(got.name, "应用 app.bin");
    EXPECT_TRUE(dialog_log(d).contains("[完成] 串口升级: 3072 B (3 块), 重发 0 次"))
        << dialog_log(d).toStdString();
    EXPECT_EQ(widget<QProgressBar>("ymodem_progress", d)->value(), 100);
    EXPECT_TRUE(last_log().contains("[完成] 串口升级")) << last_log().toStdString();
    const config::Settings saved = config::load_settings(host->settings_location());
    EXPECT_EQ(saved["ymodem_port"], board.port());
    EXPECT_EQ(saved["ymodem_baud"], "57600");
}

TEST_F(SerialDialogTest, StopCancelsTheTransfer) {
    SimBootloader board(stalling_at_the_second_block());
    QDialog* d = send_to_stalling(board);
    ASSERT_FALSE(HasFailure());
    click("btn_ymodem_stop", d);
    ASSERT_TRUE(wait_until([&] { return !sending(d); }));
    EXPECT_TRUE(board.result().sender_cancelled);
    EXPECT_TRUE(dialog_log(d).contains("原因: 已被停止 (stopped)")) << dialog_log(d).toStdString();
    EXPECT_TRUE(widget<QPushButton>("btn_ymodem_send", d)->isEnabled());
}

TEST_F(SerialDialogTest, RefusesWithoutFileOrPort) {
    QDialog* d = open("btn_serial");
    set_field("ymodem_port", "", d);
    click("btn_ymodem_send", d);
    ASSERT_EQ(host->errors().size(), 1u);
    EXPECT_EQ(host->errors().front().title, "缺少文件");
    set_field("ymodem_file", q(home / "app.bin"), d);
    click("btn_ymodem_send", d);
    ASSERT_EQ(host->errors().size(), 2u);
    EXPECT_EQ(host->errors().back().title, "缺少串口");
    EXPECT_FALSE(sending(d));
}

// Closing the dialog while it sends stops the transfer: the receiver is told.
TEST_F(SerialDialogTest, ClosingWhileSendingStops) {
    SimBootloader board(stalling_at_the_second_block());
    QDialog* d = send_to_stalling(board);
    ASSERT_FALSE(HasFailure());
    d->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(board.result().sender_cancelled);
}

} // namespace
} // namespace corvane::test
