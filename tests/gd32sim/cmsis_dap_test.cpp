// The simulated CMSIS-DAP probe driven packet by packet, for what OpenOCD never sends but a
// probe must still survive, and for the SW-DP's error handling seen on the wire.
#include "simulator.hpp"
#include "test_support.hpp"

#include <gmock/gmock.h>

#include <cstdint>
#include <string>

namespace corvane::test {
namespace {

using gd32sim::Adapter;
using gd32sim::Session;
using gd32sim::SimulatorOptions;
using Packet = std::string;

constexpr char kInvalid = '\xFF';
constexpr std::uint8_t kAckOk = 1, kAckFault = 4, kAckNone = 7;

Packet bytes(std::initializer_list<int> values) {
    Packet out;
    for (const int v : values)
        out.push_back(static_cast<char>(v));
    return out;
}

Packet u32(std::uint32_t value) {
    return bytes(
        {int(value & 0xFF), int((value >> 8) & 0xFF), int((value >> 16) & 0xFF), int(value >> 24)});
}

Packet framed(const Packet& payload) {
    return bytes({'D', 'A', 'P', 0, int(payload.size() & 0xFF), int(payload.size() >> 8), 1, 0}) +
           payload;
}

// DAP_Transfer requests: APnDP in bit 0, RnW in bit 1, A[3:2] in bits 2-3.
int dp_read(int address) {
    return 0x02 | address;
}
int dp_write(int address) {
    return address;
}
int ap_read(int address) {
    return 0x03 | address;
}
int ap_write(int address) {
    return 0x01 | address;
}

class CmsisDapProbe : public testing::Test {
protected:
    TempDir dir;
    std::unique_ptr<gd32sim::Simulator> sim;
    std::unique_ptr<Session> session;

    void start(bool target_connected = true) {
        SimulatorOptions options;
        options.chip.flash_file = dir / "flash.bin";
        options.adapter = Adapter::CmsisDapTcp;
        options.target_connected = target_connected;
        sim = std::make_unique<gd32sim::Simulator>(options);
        session = sim->open_session();
    }

    void SetUp() override { start(); }

    // Sends one command and returns the payload of the one response it gets.
    Packet ask(const Packet& command) {
        Packet replies;
        EXPECT_TRUE(session->feed(framed(command), replies));
        EXPECT_GE(replies.size(), 8u);
        EXPECT_EQ(replies.substr(0, 4), bytes({'D', 'A', 'P', 0}));
        EXPECT_EQ(replies[6], 2) << "a response packet";
        const std::size_t length = std::uint8_t(replies[4]) | std::uint8_t(replies[5]) << 8;
        EXPECT_EQ(replies.size(), 8 + length);
        return replies.substr(8);
    }

    // Line reset and DPIDR read, as a debugger connects.
    void connect() {
        ask(bytes({0x12, 56, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
        ASSERT_EQ(ask(bytes({0x05, 0, 1, dp_read(0x0)})),
                  bytes({0x05, 1, kAckOk}) + u32(0x0BF11477));
    }
};

TEST_F(CmsisDapProbe, AnswersPacketsSplitOrJoinedAcrossReads) {
    const Packet two = framed(bytes({0x00, 0xF0})) + framed(bytes({0x00, 0xFF}));
    Packet replies;
    for (const char c : two)
        ASSERT_TRUE(session->feed(Packet(1, c), replies));
    const Packet caps = bytes({'D', 'A', 'P', 0, 3, 0, 2, 0, 0x00, 1, 0x01});
    const Packet size = bytes({'D', 'A', 'P', 0, 4, 0, 2, 0, 0x00, 2, 0x00, 0x04});
    EXPECT_EQ(replies, caps + size);

    replies.clear();
    ASSERT_TRUE(session->feed(two, replies));
    EXPECT_EQ(replies, caps + size);
}

TEST_F(CmsisDapProbe, DropsAConnectionThatIsNotCmsisDap) {
    Packet replies;
    EXPECT_FALSE(session->feed("GET / HTTP/1.1\r\n", replies));
    EXPECT_EQ(replies, "");
}

TEST_F(CmsisDapProbe, AfterALineResetOnlyADpidrReadIsAnswered) {
    ask(bytes({0x12, 56, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(ask(bytes({0x05, 0, 1, dp_read(0x4)})), bytes({0x05, 0, kAckNone}));
    connect();
    EXPECT_EQ(ask(bytes({0x05, 0, 1, dp_read(0x4)})), bytes({0x05, 1, kAckOk}) + u32(0));
}

TEST_F(CmsisDapProbe, WithoutATargetNothingAcknowledges) {
    start(false);
    ask(bytes({0x12, 56, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(ask(bytes({0x05, 0, 1, dp_read(0x0)})), bytes({0x05, 0, kAckNone}));
    EXPECT_EQ(ask(bytes({0x00, 0xF0})), bytes({0x00, 1, 0x01})) << "the probe itself still works";
}

// Firmware that took the debug pins leaves nothing to answer, until nRESET (DAP_SWJ_Pins bit 7)
// holds the chip in reset; let go, it runs and takes them again by the next connection.
TEST_F(CmsisDapProbe, FirmwareThatTookThePinsAnswersOnlyUnderReset) {
    SimulatorOptions options;
    options.chip.flash_file = dir / "flash.bin";
    options.chip.takes_debug_pins = true;
    options.adapter = Adapter::CmsisDapTcp;
    sim = std::make_unique<gd32sim::Simulator>(options);
    sim->begin_session();
    session = sim->open_session();
    ask(bytes({0x12, 56, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(ask(bytes({0x05, 0, 1, dp_read(0x0)})), bytes({0x05, 0, kAckNone}));

    EXPECT_EQ(ask(bytes({0x10, 0x00, 0x80}) + u32(0)), bytes({0x10, 0x7F}));
    connect();
    EXPECT_EQ(ask(bytes({0x10, 0x80, 0x80}) + u32(0)), bytes({0x10, 0xFF}));
    connect();

    sim->end_session();
    sim->begin_session();
    session = sim->open_session();
    ask(bytes({0x12, 56, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(ask(bytes({0x05, 0, 1, dp_read(0x0)})), bytes({0x05, 0, kAckNone}));
}

// A board pulled in the middle of a session goes silent at once, as with a cable pulled; the
// one plugged in instead answers the same session once it has been connected to afresh.
TEST_F(CmsisDapProbe, TheBoardCanBeSwappedUnderARunningSession) {
    connect();
    sim->detach();
    EXPECT_EQ(ask(bytes({0x05, 0, 1, dp_read(0x4)})), bytes({0x05, 0, kAckNone}));

    gd32sim::ChipOptions other = sim->board_defaults();
    other.flash_file = dir / "other.bin";
    other.unique_id = {0x01020304, 0x05060708, 0x090A0B0C};
    sim->attach(other);
    connect();
    const Packet read_uid = bytes({0x05, 0, 3, ap_write(0x0)}) + u32(0xA2000002) +
                            bytes({ap_write(0x4)}) + u32(0x1FFFF7AC) + bytes({ap_read(0xC)});
    EXPECT_EQ(ask(read_uid), bytes({0x05, 3, kAckOk}) + u32(0x01020304));
}

TEST_F(CmsisDapProbe, RefusesCommandsCutShortOrTooBigWithoutActingOnThem) {
    connect();
    const Packet power_up = bytes({dp_write(0x4)}) + u32(0x50000000);
    const struct {
        const char* what;
        Packet command;
    } cases[] = {
        {"transfer missing its last word",
         bytes({0x05, 0, 2}) + power_up + bytes({dp_write(0x4), 1})},
        {"transfer missing a request", bytes({0x05, 0, 2}) + power_up},
        {"block write missing a word", bytes({0x06, 0, 2, 0, dp_write(0x4)}) + u32(0x50000000)},
        {"block read larger than a packet", bytes({0x06, 0, 0xFF, 0xFF, dp_read(0x4)})},
        {"sequence missing its bits", bytes({0x12, 0})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ask(c.command), Packet(1, kInvalid)) << c.what;
    EXPECT_EQ(ask(bytes({0x05, 0, 1, dp_read(0x4)})), bytes({0x05, 1, kAckOk}) + u32(0))
        << "no power request was written";
}

TEST_F(CmsisDapProbe, AFaultingMemoryReadStaysAnErrorUntilAbort) {
    connect();
    // CSW 32-bit, TAR just past the 64 KiB flash, then DRW.
    const Packet fault = bytes({0x05, 0, 3, ap_write(0x0)}) + u32(0xA2000002) +
                         bytes({ap_write(0x4)}) + u32(0x08010000) + bytes({ap_read(0xC)});
    EXPECT_EQ(ask(fault), bytes({0x05, 2, kAckFault}));
    EXPECT_EQ(ask(bytes({0x05, 0, 1, dp_read(0x4)})), bytes({0x05, 1, kAckOk}) + u32(0x20))
        << "STICKYERR";
    EXPECT_EQ(ask(bytes({0x05, 0, 1, ap_read(0x4)})), bytes({0x05, 0, kAckFault}));
    EXPECT_EQ(ask(bytes({0x08, 0}) + u32(0x04)), bytes({0x08, 0})) << "DAP_WriteABORT STKERRCLR";
    EXPECT_EQ(ask(bytes({0x05, 0, 1, ap_read(0x4)})), bytes({0x05, 1, kAckOk}) + u32(0x08010000));
}

} // namespace
} // namespace corvane::test
