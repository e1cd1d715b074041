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

#ifdef _WIN32
TEST_F(ToolchainTest, SearchPathGivesAnExecutableWithoutScripts) {
    fs::create_directories(dir / "no-ext");
    test::write_text(dir / "no-ext/openocd", "data"); // without a PATHEXT extension: no program
    fs::create_directories(dir / "a-dir/openocd.exe");
    test::StandIn standin(dir / "bin dir/openocd.exe");
    env.search_path = path_text(dir / "missing") + ";" + path_text(dir / "no-ext") + ";;" +
                      path_text(dir / "a-dir") + ";\"" + path_text(dir / "bin dir") + "\"";
    env.path_ext = ".COM;.EXE;.BAT";
    const ToolchainLocation loc = locate_toolchain(env);
    EXPECT_EQ(loc.exe, path_text(dir / "bin dir/openocd.EXE"));
    EXPECT_EQ(loc.scripts, "");
    EXPECT_EQ(loc.source, "PATH");
}

struct PathextCase {
    std::vector<std::string> files;
    std::string path_ext;
    std::string name;
    std::string found; // empty: nothing
};

class Pathext : public testing::TestWithParam<PathextCase> {};

TEST_P(Pathext, DecidesWhichFileIsTheProgram) {
    const PathextCase& c = GetParam();
    test::TempDir dir;
    fs::create_directories(dir / "bin");
    for (const std::string& file : c.files)
        test::write_text(dir / "bin" / file, "MZ");
    const ToolchainEnv env{dir.path(), path_text(dir / "bin"), c.path_ext};
    const auto found = find_on_search_path(c.name, env);
    if (c.found.empty())
        EXPECT_EQ(found, std::nullopt);
    else
        EXPECT_EQ(found, path_text(dir / "bin" / c.found));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Pathext,
    testing::Values(
        PathextCase{{"openocd.com", "openocd.exe"}, ".COM;.EXE", "openocd", "openocd.COM"},
        PathextCase{{"openocd.com", "openocd.exe"}, ".EXE;.COM", "openocd", "openocd.EXE"},
        PathextCase{{"openocd.exe"}, "", "openocd", "openocd.EXE"}, // the default list
        PathextCase{{"openocd.exe"}, ".COM;.BAT", "openocd", ""},
        PathextCase{{"openocd"}, ".COM;.EXE", "openocd", ""},
        PathextCase{{"openocd.exe"}, ".COM;.EXE", "openocd.exe", "openocd.exe"},
        PathextCase{{"openocd.exe"}, ".com;.exe", "OpenOCD.EXE", "OpenOCD.EXE"},
        PathextCase{{"openocd.exe.exe"}, ".EXE", "openocd.exe", ""}));

TEST_F(ToolchainTest, EarlierSearchDirectoryWinsOverExtensionOrder) {
    fs::create_directories(dir / "first");
    fs::create_directories(dir / "second");
    test::write_text(dir / "first/openocd.exe", "MZ");
    test::write_text(dir / "second/openocd.com", "MZ");
    env.search_path = path_text(dir / "first") + ";" + path_text(dir / "second");
    env.path_ext = ".COM;.EXE";
    EXPECT_EQ(find_on_search_path("openocd", env), path_text(dir / "first/openocd.EXE"));
}
#else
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

#endif

TEST_F(ToolchainTest, VersionIsTheFirstLineOfStdoutElseStderr) {
    test::StandIn standin(dir / "oc");
    EXPECT_EQ(version(path_text(standin.exe())), "Open On-Chip Debugger 0.12.0 (stand-in)");
    standin.script("err ignored\\n\nout \\n  Open On-Chip Debugger 0.12.0+dev  \\nsecond\\n\n");
    EXPECT_EQ(version(path_text(standin.exe())), "Open On-Chip Debugger 0.12.0+dev");
    EXPECT_EQ(standin.last_run(), std::vector<std::string>{"--version"});
}

// A program OpenOCD started may keep its output open; the version is there once OpenOCD ends.
TEST_F(ToolchainTest, VersionDoesNotWaitForWhatOpenOcdStarted) {
    test::StandIn standin(dir / "oc");
    standin.script("err Open On-Chip Debugger 0.12.0 (held)\\n\nhold 20000\nexit 0\n");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(version(path_text(standin.exe()), std::chrono::seconds(10)),
              "Open On-Chip Debugger 0.12.0 (held)");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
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
