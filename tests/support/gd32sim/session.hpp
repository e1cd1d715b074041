#pragma once

#include <string>
#include <string_view>

namespace corvane::gd32sim {

// One debugger connection's protocol: bytes in from the socket, replies out.
class Session {
public:
    virtual ~Session() = default;
    // Consumes `bytes` and appends whatever must be sent back to `replies`. Returns false once
    // the debugger has said it is leaving or has sent something beyond repair.
    virtual bool feed(std::string_view bytes, std::string& replies) = 0;
};

} // namespace corvane::gd32sim
