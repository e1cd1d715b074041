#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace corvane::openocd_runner {

// A fixed local installation, tried after the bundled toolchain.
inline constexpr const char* DEFAULT_OPENOCD = "D:/toolchain/openocd/bin/openocd.exe";
inline constexpr const char* DEFAULT_SCRIPTS = "D:/toolchain/openocd/openocd/scripts";

// Toolchain sources, as shown to the user.
inline constexpr const char* SOURCE_BUNDLED = "内置";
inline constexpr const char* SOURCE_LOCAL = "本机";
inline constexpr const char* SOURCE_PATH = "PATH";

struct Toolchain {
    std::string exe;
    std::string scripts;
};

struct ToolchainLocation {
    std::string exe;
    std::string scripts; // empty when found on the search path
    std::string source;
};

// Where to look; tests give their own program directory and search path.
struct ToolchainEnv {
    std::filesystem::path base_dir = _app_base();
    std::string search_path = env_or_empty("PATH");
    std::string path_ext = env_or_empty("PATHEXT"); // Windows only

    static std::filesystem::path _app_base();
    static std::string env_or_empty(const char* name);
};

std::optional<Toolchain> bundled_toolchain(const std::filesystem::path& base_dir);

// Never fails; the executable it names need not exist.
ToolchainLocation locate_toolchain(const ToolchainEnv& env = {});

// Full path of a program on the search path (with the PATHEXT extensions on Windows).
std::optional<std::string> find_on_search_path(const std::string& name, const ToolchainEnv& env);

// The first line of `exe --version` (stdout, else stderr), or no value on any failure.
std::optional<std::string> version(const std::string& exe,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(5));

} // namespace corvane::openocd_runner
