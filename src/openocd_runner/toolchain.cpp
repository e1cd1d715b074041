#include "openocd_runner/toolchain.hpp"

#include "common/file_io.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"
#include "openocd_runner/process.hpp"

#include <cstdlib>
#include <sstream>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace corvane::openocd_runner {

namespace fs = std::filesystem;

fs::path ToolchainEnv::_app_base() {
    return program_dir();
}

std::string ToolchainEnv::env_or_empty(const char* name) {
#ifdef _WIN32
    const std::wstring wide(name, name + std::char_traits<char>::length(name));
    const wchar_t* value = _wgetenv(wide.c_str());
    return value ? path_text(fs::path(value)) : std::string();
#else
    const char* value = std::getenv(name);
    return value ? value : "";
#endif
}

namespace {

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, sep))
        parts.push_back(part);
    return parts;
}

bool is_executable_file(const fs::path& p) {
#ifdef _WIN32
    return is_file(p);
#else
    return is_file(p) && access(p.c_str(), X_OK) == 0;
#endif
}

} // namespace

std::optional<Toolchain> bundled_toolchain(const fs::path& base_dir) {
    const fs::path root = base_dir / "toolchain" / "openocd";
    const fs::path exe = root / "bin" / "openocd.exe";
    if (!is_file(exe))
        return std::nullopt;
    const fs::path scripts = root / "openocd" / "scripts";
    return Toolchain{path_text(exe), is_dir(scripts) ? path_text(scripts) : DEFAULT_SCRIPTS};
}

namespace {

#ifdef _WIN32
constexpr char PATH_SEPARATOR = ';';
#else
constexpr char PATH_SEPARATOR = ':';
#endif

// The file names a program may have: on Windows the name with each PATHEXT extension in
// turn, or the name alone when it already ends in one of them, as cmd.exe looks it up.
std::vector<std::string> program_file_names(const std::string& name, const ToolchainEnv& env) {
#ifdef _WIN32
    const std::vector<std::string> extensions =
        split(env.path_ext.empty() ? ".COM;.EXE;.BAT;.CMD" : env.path_ext, ';');
    for (const std::string& ext : extensions)
        if (!ext.empty() && ends_with_ci(name, ext))
            return {name};
    std::vector<std::string> names;
    for (const std::string& ext : extensions)
        if (!ext.empty())
            names.push_back(name + ext);
    return names;
#else
    (void)env;
    return {name};
#endif
}

// Windows allows a search path entry in double quotes ("C:\Program Files\OpenOCD\bin").
std::string search_dir(std::string entry) {
#ifdef _WIN32
    std::erase(entry, '"');
#endif
    return entry;
}

} // namespace

std::optional<std::string> find_on_search_path(const std::string& name, const ToolchainEnv& env) {
    const std::vector<std::string> names = program_file_names(name, env);
    for (const std::string& entry : split(env.search_path, PATH_SEPARATOR)) {
        const std::string dir = search_dir(entry);
        if (dir.empty())
            continue;
        for (const std::string& file_name : names) {
            const fs::path candidate = u8path(dir) / u8path(file_name);
            if (is_executable_file(candidate))
                return path_text(candidate);
        }
    }
    return std::nullopt;
}

ToolchainLocation locate_toolchain(const ToolchainEnv& env) {
    if (const auto bundled = bundled_toolchain(env.base_dir))
        return {bundled->exe, bundled->scripts, SOURCE_BUNDLED};
    if (is_file(u8path(DEFAULT_OPENOCD)))
        return {DEFAULT_OPENOCD, DEFAULT_SCRIPTS, SOURCE_LOCAL};
    if (const auto on_path = find_on_search_path("openocd", env))
        return {*on_path, "", SOURCE_PATH};
    return {DEFAULT_OPENOCD, DEFAULT_SCRIPTS, SOURCE_LOCAL};
}

std::optional<std::string> version(const std::string& exe, std::chrono::milliseconds timeout) {
    if (exe.empty() || !is_file(u8path(exe)))
        return std::nullopt;
    const auto captured = run_captured({exe, "--version"}, timeout);
    if (!captured)
        return std::nullopt;
    const std::string text = trim(!captured->out.empty() ? captured->out : captured->err);
    if (!is_valid_utf8(text))
        return std::nullopt;
    const std::size_t end = text.find_first_of("\r\n");
    const std::string first = trim(text.substr(0, end));
    if (first.empty())
        return std::nullopt;
    return first;
}

} // namespace corvane::openocd_runner
