#pragma once

// The one error type of Corvane: a user-facing message, why the operation failed (its cause)
// and the exit status the command line ends with. Front ends catch Error and read the cause
// from it; the subclasses only give the common causes a name at the throw site.
#include "common/cause.hpp"

#include <stdexcept>
#include <string>
#include <utility>

namespace corvane {

class Error : public std::runtime_error {
public:
    // context: what Corvane was doing, in Chinese, said before the message where the message
    // alone would not say it (the message may be a reader's or the system's own words).
    explicit Error(const std::string& message, Cause cause = Cause::invalid_argument,
                   std::string context = {}, int status = 1)
        : std::runtime_error(message), cause_(cause), context_(std::move(context)),
          status_(status) {}
    Cause cause() const { return cause_; }
    int status() const { return status_; }
    const std::string& context() const { return context_; }
    // The message with its context: what the command line prints.
    std::string full_message() const {
        return context_.empty() ? std::string(what()) : context_ + ": " + what();
    }

private:
    Cause cause_;
    std::string context_;
    int status_;
};

// A rejected argument: the message is user-facing and shown as it is. One without Chinese
// (a parser's English words) is introduced as an invalid argument.
class ArgumentError : public Error {
public:
    explicit ArgumentError(const std::string& message)
        : Error(message, Cause::invalid_argument, needs_context(message) ? "参数无效" : "") {}

private:
    static bool needs_context(const std::string& message) {
        for (const char c : message)
            if (static_cast<unsigned char>(c) >= 0x80)
                return false;
        return true;
    }
};

// A failed file-system operation; the message names the path and the system's reason.
class FileError : public Error {
public:
    explicit FileError(const std::string& message)
        : Error(message, Cause::file_error, "文件读写失败") {}
};

} // namespace corvane
