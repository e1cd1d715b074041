#include "cli_fixture.hpp"

#include "common/text.hpp"

namespace corvane::test {

namespace fs = std::filesystem;

CliTest::CliTest() {
    exe = home / fs::path(CORVANE_EXE).filename().string();
    fs::copy_file(CORVANE_EXE, exe);
}

RunResult CliTest::run(const std::vector<std::string>& args,
                       const std::vector<std::string>& env) const {
    return run_program(exe, args, home.path(), env);
}

std::string CliTest::path_arg(std::string_view utf8_name) const {
    return path_text(home / utf8_name);
}

} // namespace corvane::test
