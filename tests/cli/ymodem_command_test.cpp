#include "cli_fixture.hpp"
#include "ymodem_receiver.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <sstream>

namespace corvane::test {
namespace {

using testing::HasSubstr;
using testing::StartsWith;
using Json = nlohmann::json;
using YmodemCommand = CliTest;

std::vector<Json> json_lines(const std::string& out) {
    std::vector<Json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(Json::parse(line));
    return lines;
}

std::vector<std::uint8_t> padded(std::vector<std::uint8_t> data) {
    data.resize((data.size() + 1023) / 1024 * 1024, 0xFF);
    return data;
}

TEST_F(YmodemCommand, SendsTheBinPaddedToWholeBlocks) {
    const std::vector<std::uint8_t> data = pattern_bytes(2500, 3);
    write_bytes(at("app.bin"), data);
    SimBootloader board;
    const RunResult r = run({"--ymodem", "app.bin", "--port", board.port()});
    const Received got = board.result();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(got.data, padded(data));
    EXPECT_EQ(got.size, 3072);
    EXPECT_EQ(got.name, "app.bin");
    EXPECT_EQ(read_bytes(at("app.bin")), data) << "the file itself is not padded";
    EXPECT_THAT(r.out, StartsWith("发送完成: app.bin → " + board.port() +
                                  "\n  3072 B (3 块), 重发 0 次, "));
    const termios restored = board.pty().settings();
    EXPECT_EQ(cfgetospeed(&restored), B9600);
}

TEST_F(YmodemCommand, JsonHasProgressEventsAndTheResult) {
    write_bytes(at("app.bin"), pattern_bytes(4096));
    SimBootloader board;
    const RunResult r = run({"--ymodem", "app.bin", "--port", board.port(), "--json"});
    board.result();
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Json> events = json_lines(r.out);
    ASSERT_EQ(events.size(), 5u) << r.out;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(events[i]["event"], "progress");
        EXPECT_EQ(events[i]["phase"], "send");
        EXPECT_EQ(events[i]["done"], 1024 * (i + 1));
        EXPECT_EQ(events[i]["total"], 4096);
    }
    const Json& result = events.back();
    EXPECT_EQ(result["operation"], "ymodem");
    EXPECT_EQ(result["ok"], true);
    EXPECT_EQ(result["bytes"], 4096);
    EXPECT_EQ(result["blocks"], 4);
    EXPECT_EQ(result["retries"], 0);
    EXPECT_TRUE(result["seconds"].is_number());
    EXPECT_EQ(result["port"], board.port());
}

// Each failure ends with status 1, its Chinese sentence and its cause, in text and in JSON.
TEST_F(YmodemCommand, Failures) {
    write_bytes(at("app.bin"), pattern_bytes(3000));
    ReceiverScript silent;
    silent.answers = false;
    ReceiverScript cancelling;
    cancelling.cancel_at = 2;
    const struct {
        ReceiverScript script;
        std::vector<std::string> extra;
        std::string message, cause;
    } cases[] = {
        {silent, {"--ymodem-wait", "3"}, "接收端无应答: 串口 ", "no_receiver"},
        {cancelling, {}, "接收端取消了传输 (CAN CAN), 在第 2 块", "receiver_cancelled"},
        {{},
         {"--port", "/dev/no-such-port"},
         "串口无法打开: /dev/no-such-port: ",
         "port_unavailable"},
    };
    for (const auto& c : cases) {
        for (const bool json : {false, true}) {
            SimBootloader board(c.script);
            std::vector<std::string> args{"--ymodem", "app.bin", "--port", board.port()};
            args.insert(args.end(), c.extra.begin(), c.extra.end());
            if (json)
                args.push_back("--json");
            const RunResult r = run(args);
            EXPECT_EQ(r.status, 1) << c.cause;
            // After the line that says the port is open and waiting, when it could be opened.
            EXPECT_THAT(r.err, HasSubstr(c.message));
            if (json) {
                const Json result = json_lines(r.out).back();
                EXPECT_EQ(result["cause"], c.cause);
                EXPECT_EQ(result["ok"], false);
                EXPECT_THAT(result["message"].get<std::string>(), StartsWith(c.message));
            } else {
                EXPECT_THAT(r.err, HasSubstr("(" + c.cause + ")\n"));
                EXPECT_EQ(r.out, "");
            }
        }
    }
}

// Ctrl-C or a kill request: the receiver is told (CAN CAN), the port is put back as it was and
// the status says which signal ended the run.
TEST_F(YmodemCommand, StopSignalsCancelTheTransfer) {
    write_bytes(at("app.bin"), pattern_bytes(8192));
    for (const int signal : {SIGINT, SIGTERM}) {
        ReceiverScript script;
        script.stall_at = 2;
        SimBootloader board(script);
        LiveProgram corvane(exe, {"--ymodem", "app.bin", "--port", board.port(), "--json"},
                            home.path());
        ASSERT_TRUE(corvane.read_until("\"progress\"")) << corvane.output();
        corvane.send(signal);
        EXPECT_EQ(corvane.wait(), 128 + signal);
        const Received got = board.result();
        EXPECT_TRUE(got.sender_cancelled) << signal;
        const Json result = json_lines(corvane.output()).back();
        EXPECT_EQ(result["cause"], "stopped");
        EXPECT_EQ(result["status"], 128 + signal);
        EXPECT_EQ(result["blocks"], 1);
        const termios restored = board.pty().settings();
        EXPECT_EQ(cfgetospeed(&restored), B9600);
    }
}

TEST_F(YmodemCommand, SerialOptionsNeedTheirOperation) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--port", "/dev/ttyUSB0"}, "--port needs --ymodem"},
        {{"--pad", "a.bin", "--baud", "9600"}, "--baud needs --ymodem"},
        {{"--list-ports", "--ymodem-wait", "3"}, "--ymodem-wait needs --ymodem"},
        {{"--flash", "a.bin", "--ymodem-trigger", "x"}, "--ymodem-trigger needs --ymodem"},
        {{"--ymodem", "a.bin"}, "--ymodem needs --port"},
        {{"--ymodem", "a.bin", "--port", "p", "--flash", "b.bin"}, "excludes"},
        {{"--list-ports", "--detect"}, "excludes"},
        {{"--ymodem", "a.bin", "--port", "p", "--baud", "fast"}, "invalid whole number: fast"},
    };
    for (const auto& [args, message] : cases) {
        const RunResult r = run(args);
        EXPECT_EQ(r.status, 2) << args.front();
        EXPECT_THAT(r.err, HasSubstr(message));
    }
}

TEST_F(YmodemCommand, ListPortsAsJson) {
    const RunResult r = run({"--list-ports", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Json result = json_lines(r.out).back();
    EXPECT_EQ(result["operation"], "list_ports");
    ASSERT_TRUE(result["ports"].is_array());
    for (const Json& port : result["ports"])
        EXPECT_THAT(port["name"].get<std::string>(), StartsWith("/dev/tty"));
}

} // namespace
} // namespace corvane::test
