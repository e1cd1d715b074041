#pragma once

#include <stdexcept>
#include <string>

namespace corvane {

// A rejected argument: the message is user-facing and shown as it is.
class ArgumentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A failed file-system operation; the message names the path and the system's reason.
class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace corvane
