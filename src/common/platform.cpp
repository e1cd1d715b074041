#include "common/platform.hpp"

#include "common/text.hpp"

#ifdef _WIN32
#include <shellapi.h>
#include <windows.h>
#else
#include <climits>
#include <unistd.h>
#endif

namespace corvane {

#ifdef _WIN32

namespace {
std::string narrow(const wchar_t* w) {
    return path_text(std::filesystem::path(w));
}
} // namespace

std::filesystem::path program_dir() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0)
            return std::filesystem::current_path();
        if (n < buf.size()) {
            buf.resize(n);
            return std::filesystem::path(buf).parent_path();
        }
        buf.resize(buf.size() * 2);
    }
}

std::string host_name() {
    // The DNS host name, as gethostname gives it, not the upper-cased NetBIOS name.
    wchar_t buf[256];
    DWORD size = 256;
    if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &size))
        return {};
    return narrow(buf);
}

std::vector<std::string> utf8_arguments(int, char**) {
    int count = 0;
    wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 1; wargv && i < count; ++i)
        args.push_back(narrow(wargv[i]));
    LocalFree(wargv);
    return args;
}

void prepare_console() {
    SetConsoleOutputCP(CP_UTF8);
}

#else

std::filesystem::path program_dir() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path() : exe.parent_path();
}

std::string host_name() {
    char buf[HOST_NAME_MAX + 1] = {};
    if (gethostname(buf, sizeof buf - 1) != 0)
        return {};
    return buf;
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv + 1, argv + argc);
}

void prepare_console() {}

#endif

} // namespace corvane
