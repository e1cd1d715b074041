#include "common/platform.hpp"

#include "common/text.hpp"

#ifdef _WIN32
#include <cstdio>
#include <cstdlib>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#else
#include <climits>
#include <unistd.h>
#endif

namespace corvane {

#ifdef _WIN32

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
    return narrow(std::wstring_view(buf, size));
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

namespace {

bool gui_subsystem() {
    const auto* image = reinterpret_cast<const unsigned char*>(GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(image + dos->e_lfanew);
    return nt->OptionalHeader.Subsystem == IMAGE_SUBSYSTEM_WINDOWS_GUI;
}

// Whether the C stream already leads somewhere: a file, a pipe or a console handed over by
// whoever started us (the corvane.com launcher passes its own).
bool stream_usable(std::FILE* stream) {
    const int fd = _fileno(stream);
    if (fd < 0)
        return false;
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
           GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

void use_console_if_unset(std::FILE* stream, const char* device, const char* mode) {
    if (!stream_usable(stream))
        std::freopen(device, mode, stream);
}

UINT original_output_cp = 0;

void restore_output_cp() {
    SetConsoleOutputCP(original_output_cp);
}

} // namespace

void prepare_console(bool operation) {
    // The window build is a GUI-subsystem program, so started from a console with an operation
    // it has no console of its own and its output would vanish: it borrows the console of the
    // program that started it, for the streams that were not redirected.
    if (operation && gui_subsystem() && AttachConsole(ATTACH_PARENT_PROCESS)) {
        use_console_if_unset(stdin, "CONIN$", "r");
        use_console_if_unset(stdout, "CONOUT$", "w");
        use_console_if_unset(stderr, "CONOUT$", "w");
    }
    // The console's code page outlives us; the user's shell gets its own back.
    original_output_cp = GetConsoleOutputCP();
    if (original_output_cp != 0 && original_output_cp != CP_UTF8 && SetConsoleOutputCP(CP_UTF8))
        std::atexit(restore_output_cp);
}

bool stderr_is_terminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

namespace {

bool fits_ansi_code_page(const std::wstring& text) {
    if (text.empty())
        return true;
    BOOL lossy = FALSE;
    const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(),
                                      static_cast<int>(text.size()), nullptr, 0, nullptr, &lossy);
    return n > 0 && !lossy;
}

std::wstring short_form(const std::wstring& existing) {
    const DWORD n = GetShortPathNameW(existing.c_str(), nullptr, 0);
    if (n == 0)
        return existing;
    std::wstring out(n, L'\0');
    const DWORD written = GetShortPathNameW(existing.c_str(), out.data(), n);
    if (written == 0 || written >= n)
        return existing;
    out.resize(written);
    return out;
}

} // namespace

std::string ansi_safe_path(std::string_view utf8_path) {
    const std::wstring wide = widen(utf8_path);
    if (fits_ansi_code_page(wide))
        return std::string(utf8_path);
    // The part that exists has a short form; what is still to be made (an output file) keeps
    // its name.
    std::filesystem::path existing(wide), rest;
    std::error_code ec;
    while (existing.has_relative_path() && !std::filesystem::exists(existing, ec)) {
        rest = rest.empty() ? existing.filename() : existing.filename() / rest;
        existing = existing.parent_path();
    }
    const std::wstring short_existing = short_form(existing.wstring());
    if (!existing.has_relative_path() || short_existing == existing.wstring())
        return std::string(utf8_path); // nothing to shorten: OpenOCD reports what it cannot open
    std::filesystem::path result(short_existing);
    if (!rest.empty())
        result /= rest;
    return narrow(result.wstring());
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

void prepare_console(bool) {}

bool stderr_is_terminal() {
    return isatty(STDERR_FILENO) == 1;
}

std::string ansi_safe_path(std::string_view utf8_path) {
    return std::string(utf8_path);
}

#endif

} // namespace corvane
