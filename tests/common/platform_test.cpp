// Platform facts that the rest of the program builds on.
#include "common/platform.hpp"
#include "common/text.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
// Whether a program that reads its arguments in the ANSI code page gets this text intact.
bool survives_ansi(const std::string& utf8) {
    const std::wstring wide = widen(utf8);
    BOOL lossy = FALSE;
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()),
                        nullptr, 0, nullptr, &lossy);
    return !lossy;
}
#endif

// OpenOCD for Windows reads its arguments in the ANSI code page, so a firmware or interface
// file in a folder named in Chinese must reach it by a name that code page can carry, and
// still be the same file; an output file still to be made keeps its own name.
TEST(AnsiSafePath, NamesTheSameFileInCharactersOpenOcdReceives) {
    TempDir dir;
    const fs::path folder = dir.path() / u8path("固件 目录 ✓");
    fs::create_directories(folder);
    write_text(folder / "app.bin", "x");
    const std::string existing = path_text(folder / "app.bin");
    const std::string given = ansi_safe_path(existing);
#ifdef _WIN32
    EXPECT_TRUE(survives_ansi(given)) << given;
    EXPECT_TRUE(fs::equivalent(u8path(given), folder / "app.bin")) << given;

    const std::string to_make = ansi_safe_path(path_text(folder / "dump.bin"));
    EXPECT_TRUE(survives_ansi(to_make)) << to_make;
    EXPECT_EQ(u8path(to_make).filename(), fs::path("dump.bin"));
    EXPECT_TRUE(fs::equivalent(u8path(to_make).parent_path(), folder)) << to_make;
#else
    EXPECT_EQ(given, existing);
#endif
    EXPECT_EQ(ansi_safe_path("interface/cmsis-dap.cfg"), "interface/cmsis-dap.cfg");
}

} // namespace
} // namespace corvane::test
