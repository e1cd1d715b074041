#pragma once

#include "test_support.hpp"

#include <gtest/gtest.h>

namespace corvane::test {

// The built executable copied into a fresh program directory, as a user unpacks it: settings,
// toolchain and crash log are looked up beside it.
class CliTest : public testing::Test {
protected:
    TempDir home;
    std::filesystem::path exe;

    CliTest();
    RunResult run(const std::vector<std::string>& args,
                  const std::vector<std::string>& env = {}) const;
    std::filesystem::path at(std::string_view utf8_name) const { return home / utf8_name; }
    std::string path_arg(std::string_view utf8_name) const;
};

} // namespace corvane::test
