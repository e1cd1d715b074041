// corvane.com: the console half of the Windows program.
//
// corvane.exe is built for the GUI subsystem so that a double-click opens the window without a
// console, but cmd.exe and PowerShell do not wait for such a program and do not give it their
// console. This small console program sits beside it: a typed "corvane" finds corvane.com first
// (.COM comes before .EXE in PATHEXT), which starts corvane.exe with the same arguments and our
// standard handles, waits for it, and ends with its exit status. So "corvane --flash app.bin"
// in a console shows its output and sets %ERRORLEVEL% like any console program.
#include <string>

#include <windows.h>

namespace {

void report(const std::wstring& message) {
    const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0, written = 0;
    if (GetConsoleMode(err, &mode)) {
        WriteConsoleW(err, message.data(), static_cast<DWORD>(message.size()), &written, nullptr);
        return;
    }
    const int n = WideCharToMultiByte(CP_UTF8, 0, message.data(), static_cast<int>(message.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, message.data(), static_cast<int>(message.size()), utf8.data(),
                        n, nullptr, nullptr);
    WriteFile(err, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
}

std::wstring system_message(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message = n ? std::wstring(text, n) : L"Windows error " + std::to_wstring(code);
    LocalFree(text);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                                message.back() == L'.' || message.back() == L'\u3002'))
        message.pop_back();
    return message;
}

std::wstring own_path() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0)
            return {};
        if (n < buf.size()) {
            buf.resize(n);
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

// Our own command line after the program name, untouched: the arguments reach corvane.exe
// exactly as the user quoted them. The program name ends as the C runtime decides: at the
// closing quote when it starts with one, else at the first blank or tab.
const wchar_t* arguments_of(const wchar_t* command_line) {
    const wchar_t* p = command_line;
    if (*p == L'"') {
        ++p;
        while (*p && *p != L'"')
            ++p;
        if (*p)
            ++p;
    } else {
        while (*p && *p != L' ' && *p != L'\t')
            ++p;
    }
    return p;
}

// The launcher and corvane.exe share the console: Ctrl+C reaches both. corvane.exe stops its
// OpenOCD and ends; the launcher stays to hand on its status. Should corvane.exe not end soon
// after, the launcher ends the whole job, so a Ctrl+C never leaves OpenOCD holding the probe.
// A handler, unlike ignoring the signal, is not passed on to the child.
HANDLE interrupted = nullptr;

BOOL WINAPI on_ctrl_c(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    SetEvent(interrupted);
    return TRUE;
}

// A job that ends corvane.exe and everything it started (OpenOCD) when its last handle closes,
// that is when the launcher ends in any way, killed included.
HANDLE kill_on_close_job() {
    const HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (!job)
        return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        CloseHandle(job);
        return nullptr;
    }
    return job;
}

// Waits for corvane.exe; after a Ctrl+C, gives it a moment to stop its OpenOCD on its own.
void wait_for(HANDLE process, HANDLE job) {
    const HANDLE both[] = {process, interrupted};
    if (WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0)
        return;
    constexpr DWORD grace_ms = 3000;
    if (WaitForSingleObject(process, grace_ms) != WAIT_OBJECT_0 && job)
        TerminateJobObject(job, STATUS_CONTROL_C_EXIT);
    WaitForSingleObject(process, INFINITE);
}

HANDLE inheritable_std_handle(DWORD which) {
    const HANDLE h = GetStdHandle(which);
    if (h != nullptr && h != INVALID_HANDLE_VALUE)
        SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    return h;
}

} // namespace

int main() {
    const std::wstring self = own_path();
    const std::size_t dot = self.find_last_of(L'.');
    const std::size_t slash = self.find_last_of(L"\\/");
    if (self.empty() || dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash) ||
        CompareStringOrdinal(self.c_str() + dot, -1, L".exe", -1, TRUE) == CSTR_EQUAL) {
        report(L"corvane.com: 启动器须以 .com 结尾, 放在 corvane.exe 旁\n");
        return 1;
    }
    const std::wstring program = self.substr(0, dot) + L".exe";
    std::wstring command_line = L"\"" + program + L"\"" + arguments_of(GetCommandLineW());

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = inheritable_std_handle(STD_INPUT_HANDLE);
    si.hStdOutput = inheritable_std_handle(STD_OUTPUT_HANDLE);
    si.hStdError = inheritable_std_handle(STD_ERROR_HANDLE);
    interrupted = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_ctrl_c, TRUE);
    const HANDLE job = kill_on_close_job();

    // Suspended until it is in the job, so nothing it starts can escape the job.
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED, nullptr, nullptr, &si, &pi)) {
        std::wstring message = system_message(GetLastError());
        if (const std::size_t at = message.find(L"%1"); at != std::wstring::npos)
            message.replace(at, 2, L"corvane.exe");
        report(L"无法启动 " + program + L": " + message + L"\n");
        return 1;
    }
    if (job)
        AssignProcessToJobObject(job, pi.hProcess);
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    wait_for(pi.hProcess, job);
    DWORD status = 1;
    GetExitCodeProcess(pi.hProcess, &status);
    CloseHandle(pi.hProcess);
    return static_cast<int>(status);
}
