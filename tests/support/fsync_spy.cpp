// Preloaded into a program under test (LD_PRELOAD), notes every file it syncs to disk: one line
// "<program name> <file>" a call, appended to the file named by FSYNC_SPY_LOG. What a test cannot
// see from outside: whether data was on the disk before it took another file's place.
// With FSYNC_SPY_RAISE set to a signal's number, every sync is followed by that signal: a Ctrl-C
// or a kill that lands in the middle of replacing a file.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void note(int fd) {
    const char* log = std::getenv("FSYNC_SPY_LOG");
    if (!log)
        return;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char file[4096];
    const ssize_t file_size = ::readlink(link, file, sizeof file - 1);
    char exe[4096];
    const ssize_t exe_size = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (file_size <= 0 || exe_size <= 0)
        return;
    file[file_size] = '\0';
    exe[exe_size] = '\0';
    const char* program = std::strrchr(exe, '/');
    char line[8300];
    const int n = std::snprintf(line, sizeof line, "%s %s\n", program ? program + 1 : exe, file);
    const int out = ::open(log, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out < 0)
        return;
    [[maybe_unused]] const ssize_t written = ::write(out, line, static_cast<std::size_t>(n));
    ::close(out);
}

} // namespace

extern "C" int fsync(int fd) {
    using Fsync = int (*)(int);
    static const auto real = reinterpret_cast<Fsync>(::dlsym(RTLD_NEXT, "fsync"));
    note(fd);
    const int result = real(fd);
    if (const char* signal = std::getenv("FSYNC_SPY_RAISE"))
        std::raise(std::atoi(signal));
    return result;
}
