#include "common/serial_port.hpp"
#include "common/text.hpp"
#include "fw_image/fw_image.hpp"
#include "image_files.hpp"
#include "test_support.hpp"
#include "transfer/sender.hpp"
#include "ymodem_receiver.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <future>

namespace corvane::transfer {
namespace {

using namespace std::chrono_literals;
using test::ReceiverScript;
using test::SimBootloader;

// Short waits: a receiver on a pseudo-terminal answers within microseconds.
Timing quick(int retries = 10) {
    return {2s, 300ms, retries};
}

class Recorder : public SendObserver {
public:
    std::vector<std::int64_t> done;
    std::vector<std::string> notes;
    std::function<void()> on_progress;
    void progress(const SendResult& r) override {
        done.push_back(r.bytes);
        if (on_progress)
            on_progress();
    }
    void note(const std::string& text) override { notes.push_back(text); }
};

class SenderTest : public testing::Test {
protected:
    test::TempDir dir;
    Recorder observer;
    engine::StopSource stop;

    SendResult send_to(const SimBootloader& board, const std::string& file, Timing timing = quick(),
                       std::string trigger = {}) {
        return send({path_text(dir / file), board.port(), DEFAULT_BAUD, std::move(trigger), timing},
                    observer, stop.token());
    }
};

std::vector<std::uint8_t> padded(std::vector<std::uint8_t> data) {
    data.resize((data.size() + 1023) / 1024 * 1024, 0xFF);
    return data;
}

void expect_restored(const test::PtyPair& pty) {
    const termios now = pty.settings();
    EXPECT_EQ(cfgetospeed(&now), B9600);
    EXPECT_EQ(now.c_cflag & CRTSCTS, 0u);
}

TEST_F(SenderTest, ReceivedByteForByteWithTheTailPadded) {
    const struct {
        std::size_t size;
        int blocks;
    } cases[] = {{2048, 2}, {3000, 3}, {1, 1}, {257 * 1024 + 5, 258}}; // the block number wraps
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const std::vector<std::uint8_t> data = test::pattern_bytes(c.size, 7);
        test::write_bytes(dir / "应用 app.bin", data);
        SimBootloader board;
        const SendResult r = send_to(board, "应用 app.bin");
        const test::Received got = board.result();
        ASSERT_TRUE(r.ok()) << r.message;
        EXPECT_TRUE(got.faults.empty()) << got.faults.front();
        EXPECT_EQ(got.name, "应用 app.bin");
        EXPECT_EQ(got.size, static_cast<std::int64_t>(padded(data).size()));
        EXPECT_EQ(got.data, padded(data));
        EXPECT_TRUE(got.batch_ended);
        EXPECT_EQ(got.eots, 2);
        EXPECT_EQ(r.blocks, c.blocks);
        EXPECT_EQ(r.bytes, static_cast<std::int64_t>(got.data.size()));
        EXPECT_EQ(r.file_size, static_cast<std::int64_t>(c.size));
        EXPECT_EQ(r.retries, 0);
        EXPECT_EQ(observer.done.back(), r.bytes);
        expect_restored(board.pty());
        observer.done.clear();
    }
}

TEST_F(SenderTest, HexAndElfGoAsTheirFlatImageFromTheLowestAddress) {
    fw_image::Image image;
    image.format = fw_image::ImageFormat::Hex;
    image.segments = {{0x08002000, test::pattern_bytes(100, 3)},
                      {0x08002400, test::pattern_bytes(10, 4)}};
    test::write_text(dir / "app.hex", fw_image::write_hex(image));
    std::vector<std::uint8_t> flat(0x40A, 0xFF);
    std::copy_n(image.segments[0].data.begin(), 100, flat.begin());
    std::copy_n(image.segments[1].data.begin(), 10, flat.begin() + 0x400);
    test::write_elf32_arm(dir / "app.elf", 0x08002000, flat);
    for (const std::string file : {"app.hex", "app.elf"}) {
        SimBootloader board;
        const SendResult r = send_to(board, file);
        const test::Received got = board.result();
        ASSERT_TRUE(r.ok()) << file << ": " << r.message;
        EXPECT_EQ(got.name, "app.bin");
        EXPECT_EQ(got.data, padded(flat)) << file;
    }
}

TEST_F(SenderTest, BlocksRefusedOrUnansweredAreSentAgain) {
    const std::vector<std::uint8_t> data = test::pattern_bytes(4096, 9);
    test::write_bytes(dir / "app.bin", data);
    ReceiverScript script;
    script.nak_once = {1, 3};
    script.silent_once = {2, 4};
    SimBootloader board(script);
    const SendResult r = send_to(board, "app.bin");
    const test::Received got = board.result();
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(got.data, data);
    EXPECT_EQ(got.naks_sent, 2);
    EXPECT_EQ(r.retries, 4);
    EXPECT_EQ(observer.notes.size(), 4u);
    EXPECT_TRUE(got.faults.empty());
}

// The file is whole once its EOT is acknowledged; a receiver that ends without acknowledging
// the closing block 0 has it all the same.
TEST_F(SenderTest, UnacknowledgedEndOfBatchStillSucceeds) {
    const std::vector<std::uint8_t> data = test::pattern_bytes(2048, 4);
    test::write_bytes(dir / "app.bin", data);
    ReceiverScript script;
    script.acknowledges_end = false;
    SimBootloader board(script);
    const SendResult r = send_to(board, "app.bin");
    const test::Received got = board.result();
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(got.data, data);
    EXPECT_TRUE(got.batch_ended);
    EXPECT_EQ(r.retries, 0);
    ASSERT_EQ(observer.notes.size(), 1u);
    EXPECT_EQ(observer.notes.front(), "接收端没有确认结束块 (第 0 块); 文件已全部被确认");
}

TEST_F(SenderTest, GivesUpAfterTheRetriesAndCancels) {
    test::write_bytes(dir / "app.bin", test::pattern_bytes(4096));
    ReceiverScript script;
    script.stall_at = 2;
    SimBootloader board(script);
    const SendResult r = send_to(board, "app.bin", {2s, 50ms, 3});
    const test::Received got = board.result();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.cause, Cause::transfer_failed);
    EXPECT_TRUE(r.message.starts_with("第 2 块重发 3 次")) << r.message;
    EXPECT_EQ(r.retries, 3);
    EXPECT_EQ(r.blocks, 1);
    EXPECT_TRUE(got.sender_cancelled);
    expect_restored(board.pty());
}

TEST_F(SenderTest, ReceiverCancels) {
    test::write_bytes(dir / "app.bin", test::pattern_bytes(4096));
    ReceiverScript script;
    script.cancel_at = 3;
    SimBootloader board(script);
    const SendResult r = send_to(board, "app.bin");
    board.result();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.cause, Cause::receiver_cancelled);
    EXPECT_TRUE(r.message.starts_with("接收端取消了传输")) << r.message;
    EXPECT_EQ(r.blocks, 2);
}

TEST_F(SenderTest, NothingAnswering) {
    test::write_bytes(dir / "app.bin", test::pattern_bytes(100));
    ReceiverScript script;
    script.answers = false;
    SimBootloader board(script);
    const SendResult r = send_to(board, "app.bin", {300ms, 100ms, 10});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.cause, Cause::no_receiver);
    EXPECT_TRUE(r.message.starts_with("接收端无应答")) << r.message;
    EXPECT_EQ(r.blocks, 0);
    expect_restored(board.pty());
}

TEST_F(SenderTest, StopCancelsTheReceiverAndRestoresThePort) {
    test::write_bytes(dir / "app.bin", test::pattern_bytes(8192));
    ReceiverScript script;
    script.stall_at = 3;
    SimBootloader board(script);
    observer.on_progress = [this] {
        if (observer.done.size() == 2)
            stop.request(SIGINT);
    };
    const SendResult r = send_to(board, "app.bin", {2s, 10s, 10});
    const test::Received got = board.result();
    EXPECT_EQ(r.status, 128 + SIGINT);
    EXPECT_EQ(r.cause, Cause::stopped);
    EXPECT_EQ(r.blocks, 2);
    EXPECT_TRUE(got.sender_cancelled);
    expect_restored(board.pty());
}

TEST_F(SenderTest, TriggerTextComesFirst) {
    test::write_bytes(dir / "app.bin", test::pattern_bytes(1024));
    ReceiverScript script;
    script.wait_for = "upgrade\r\n\x55";
    SimBootloader board(script);
    const SendResult r = send_to(board, "app.bin", quick(), "upgrade\\r\\n\\x55");
    const test::Received got = board.result();
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(got.before_requests, "upgrade\r\n\x55");
    EXPECT_EQ(got.data.size(), 1024u);
}

TEST_F(SenderTest, FailuresBeforeTheTransfer) {
    test::write_bytes(dir / "empty.bin", {});
    test::write_bytes(dir / "app.bin", {1, 2, 3});
    test::write_text(dir / "not-a-port", "x");
    const struct {
        std::string file, port, trigger;
        Cause cause;
        std::string message_start;
    } cases[] = {
        {"missing.bin", "", "", Cause::file_error, "找不到文件"},
        {"empty.bin", "", "", Cause::invalid_argument, "固件没有数据"},
        {"app.bin", "", "\\q", Cause::invalid_argument, "触发文本的转义无效"},
        {"app.bin", path_text(dir / "no-such-port"), "", Cause::port_unavailable, "串口无法打开"},
        {"app.bin", path_text(dir / "not-a-port"), "", Cause::port_unavailable,
         "串口无法设置 (不是串口?)"},
    };
    for (const auto& c : cases) {
        const SendResult r =
            send({path_text(dir / c.file), c.port, DEFAULT_BAUD, c.trigger, quick()}, observer,
                 stop.token());
        EXPECT_EQ(r.status, 1) << c.file;
        EXPECT_EQ(r.cause, c.cause) << r.message;
        EXPECT_TRUE(r.message.starts_with(c.message_start)) << r.message;
    }
}

// lrzsz's rb, a standard receiver, on the other side of a pair of linked pseudo-terminals.
TEST_F(SenderTest, StandardReceiverGetsTheFile) {
    if (std::system("command -v rb >/dev/null && command -v socat >/dev/null") != 0)
        GTEST_SKIP() << "lrzsz's rb or socat is not installed";
    const std::vector<std::uint8_t> data = test::pattern_bytes(5000, 5);
    test::write_bytes(dir / "app.bin", data);
    std::filesystem::create_directory(dir / "received");
    const std::string a = path_text(dir / "a"), b = path_text(dir / "b");
    test::LiveProgram socat("/usr/bin/socat",
                            {"pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b}, dir.path());
    for (int i = 0; i < 200 && !(std::filesystem::exists(a) && std::filesystem::exists(b)); ++i)
        std::this_thread::sleep_for(10ms);
    auto rb = std::async(std::launch::async, [&] {
        return test::run_program("/bin/sh", {"-c", "timeout 20 rb -b <'" + b + "' >'" + b + "'"},
                                 dir / "received");
    });
    const SendResult r = send({path_text(dir / "app.bin"), a, DEFAULT_BAUD, {}, {10s, 3s, 10}},
                              observer, stop.token());
    const test::RunResult received = rb.get();
    socat.stop();
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(received.status, 0) << received.err;
    EXPECT_EQ(test::read_bytes(dir / "received/app.bin"), padded(data));
}

} // namespace
} // namespace corvane::transfer
