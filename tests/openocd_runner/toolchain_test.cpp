#include "common/text.hpp"
#include "openocd_runner/toolchain.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

namespace corvane::openocd_runner {
namespace {

namespace fs = std::filesystem;

struct ToolchainTest : testing::Test {
    test::TempDir dir;
    ToolchainEnv env{dir / "app", "", ""};

    fs::path bundled_exe() const { return dir / "app/toolchain/openocd/bin/openocd.exe"; }
    fs::path bundled_scripts() const { return dir / "app/toolchain/openocd/openocd/scripts"; }
};

TEST_F(ToolchainTest, BundledExecutableWithoutItsScriptsFallsBackToTheLocalScripts) {
    test::StandIn standin(bundled_exe());
    const ToolchainLocation loc = locate_toolchain(env);
    EXPECT_EQ(loc.exe, path_text(bundled_exe()));
    EXPECT_EQ(loc.scripts, DEFAULT_SCRIPTS);
    EXPECT_EQ(loc.source, "内置");

    fs::create_directories(bundled_scripts());
    EXPECT_EQ(locate_toolchain(env).scripts, path_text(bundled_scripts()));
}

TEST_F(ToolchainTest, NothingInstalledNamesTheLocalInstallation) {
    const ToolchainLocation loc = locate_toolchain(env);
    EXPECT_EQ(loc.exe, DEFAULT_OPENOCD);
    EXPECT_EQ(loc.scripts, DEFAULT_SCRIPTS);
    EXPECT_EQ(loc.source, "本机");
}

TEST_F(ToolchainTest, SearchPathGivesAnExecutableWithoutScripts) {
    fs::create_directories(dir / "not-exec");
    test::write_text(dir / "not-exec/openocd", "data");
    test::StandIn standin(dir / "bin dir/openocd");
    env.search_path = path_text(dir / "missing") + ":" + path_text(dir / "not-exec") + ":" +
                      path_text(dir / "bin dir");
    const ToolchainLocation loc = locate_toolchain(env);
    EXPECT_EQ(loc.exe, path_text(dir / "bin dir/openocd"));
    EXPECT_EQ(loc.scripts, "");
    EXPECT_EQ(loc.source, "PATH");
}

TEST_F(ToolchainTest, VersionIsTheFirstLineOfStdoutElseStderr) {
    test::StandIn standin(dir / "oc");
    EXPECT_EQ(version(path_text(standin.exe())), "Open On-Chip Debugger 0.12.0 (stand-in)");
    standin.script("err ignored\\n\nout \\n  Open On-Chip Debugger 0.12.0+dev  \\nsecond\\n\n");
    EXPECT_EQ(version(path_text(standin.exe())), "Open On-Chip Debugger 0.12.0+dev");
    EXPECT_EQ(standin.last_run(), std::vector<std::string>{"--version"});
}

TEST_F(ToolchainTest, VersionFailuresGiveNoValue) {
    test::StandIn silent(dir / "silent/oc");
    silent.script("exit 0\n");
    test::StandIn hang(dir / "hang/oc");
    hang.script("sleep 3000\nline too late\n");
    test::write_text(dir / "text", "not a program");
    fs::permissions(dir / "text", fs::perms::owner_all);
    EXPECT_EQ(version(""), std::nullopt);
    EXPECT_EQ(version(path_text(dir.path())), std::nullopt);
    EXPECT_EQ(version(path_text(dir / "missing")), std::nullopt);
    EXPECT_EQ(version(path_text(dir / "text")), std::nullopt);
    EXPECT_EQ(version(path_text(silent.exe())), std::nullopt);
    EXPECT_EQ(version(path_text(hang.exe()), std::chrono::milliseconds(200)), std::nullopt);
}

} // namespace
} // namespace corvane::openocd_runner
