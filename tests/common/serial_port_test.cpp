#include "common/error.hpp"
#include "common/serial_port.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

#ifdef _WIN32
constexpr const char* MISSING_PORT = "COM250";
#else
constexpr const char* MISSING_PORT = "/dev/ttyUSB250";
#endif

// A port that is not there is a Chinese sentence and a cause, never a crash.
TEST(SerialPort, MissingPortIsUnavailable) {
    try {
        SerialPort port(MISSING_PORT, 115200);
        FAIL() << "opened " << MISSING_PORT;
    } catch (const Error& e) {
        EXPECT_EQ(e.cause(), Cause::port_unavailable);
        EXPECT_EQ(e.full_message().rfind(std::string("串口无法打开: ") + MISSING_PORT, 0), 0u)
            << e.full_message();
    }
}

} // namespace
} // namespace corvane
