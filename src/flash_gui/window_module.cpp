#include "flash_gui/window_entry.hpp"

#include "common/text.hpp"

#include <iostream>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace corvane::flash_gui {

#ifdef CORVANE_WITH_WINDOW

namespace {

using RunGui = int (*)(long long);

// What a user can do about a window module that is missing or broken; the system's own words
// follow.
std::string module_missing(const std::filesystem::path& module, const std::string& detail) {
    return "无法加载窗口模块 " + path_text(module) +
           ": 它应在程序旁边, 请重新解压发布包; 命令行选项 (见 --help) 不需要它。(" + detail + ")";
}

#ifdef _WIN32
constexpr const char* MODULE_NAME = "corvane_window.dll";

RunGui load_window(const std::filesystem::path& program_dir) {
    const std::filesystem::path module = program_dir / MODULE_NAME;
    HMODULE handle = LoadLibraryW(module.c_str());
    if (!handle)
        throw std::runtime_error(module_missing(module, "cannot load the window module, error " +
                                                            std::to_string(GetLastError())));
    auto entry = reinterpret_cast<RunGui>(
        reinterpret_cast<void*>(GetProcAddress(handle, "corvane_run_gui")));
    if (!entry)
        throw std::runtime_error("the window module has no entry: " + path_text(module));
    return entry;
}
#else
constexpr const char* MODULE_NAME = "corvane_window.so";

RunGui load_window(const std::filesystem::path& program_dir) {
    const std::filesystem::path module = program_dir / MODULE_NAME;
    void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        throw std::runtime_error(
            module_missing(module, std::string("cannot load the window module: ") + dlerror()));
    auto entry = reinterpret_cast<RunGui>(dlsym(handle, "corvane_run_gui"));
    if (!entry)
        throw std::runtime_error("the window module has no entry: " + path_text(module));
    return entry;
}
#endif

} // namespace

int open_window(long long auto_close_seconds, const std::filesystem::path& program_dir) {
    return run_guarded([&] { return load_window(program_dir)(auto_close_seconds); }, program_dir);
}

#else

int open_window(long long, const std::filesystem::path&) {
    std::cerr << "此版本未包含图形界面 (built without the window); 请使用命令行选项, 见 --help\n";
    return 1;
}

#endif

} // namespace corvane::flash_gui
