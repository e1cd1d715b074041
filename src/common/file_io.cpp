#include "common/file_io.hpp"

#include "common/error.hpp"
#include "common/text.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <csignal>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace corvane {
namespace {

namespace fs = std::filesystem;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

constexpr std::string_view TEMP_PREFIX = ".corvane-";
constexpr std::string_view TEMP_SUFFIX = ".tmp";
// A write takes well under a second; a temporary this old whose process is gone was left by a
// run that was killed.
constexpr auto STALE_AFTER = std::chrono::hours(1);

[[noreturn]] void fail(const fs::path& path, int err) {
    throw FileError(path_text(path) + ": " + system_message(err));
}

int last_errno() {
    return errno ? errno : EIO;
}

#ifdef _WIN32
std::FILE* open_file(const fs::path& path, const wchar_t* mode) {
    return _wfopen(path.c_str(), mode);
}

int current_pid() {
    return _getpid();
}

bool process_alive(int pid) {
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!h)
        return GetLastError() != ERROR_INVALID_PARAMETER;
    DWORD code = 0;
    const bool alive = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
    CloseHandle(h);
    return alive;
}

bool sync_file(std::FILE* f) {
    return _commit(_fileno(f)) == 0;
}

int replace_file(const fs::path& from, const fs::path& to) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return 0;
    switch (GetLastError()) {
    case ERROR_ACCESS_DENIED:
        return EACCES;
    case ERROR_SHARING_VIOLATION: // open in another program
    case ERROR_LOCK_VIOLATION:
        return EBUSY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    default:
        return EIO;
    }
}

// The new file keeps the temporary's attributes, which are the default ones: nothing to carry
// over (a read-only target is refused by the replace, as it should be).
void take_over_mode(std::FILE*, const fs::path&) {}

int refusal_to_replace(const fs::path&) {
    return 0;
}

struct SignalsHeld {};
#else
std::FILE* open_file(const fs::path& path, const char* mode) {
    return std::fopen(path.c_str(), mode);
}

int current_pid() {
    return static_cast<int>(getpid());
}

bool process_alive(int pid) {
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

bool sync_file(std::FILE* f) {
    return fsync(fileno(f)) == 0;
}

int replace_file(const fs::path& from, const fs::path& to) {
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// The replacement gets the old file's mode (a read-only or private file stays so) and, where
// we may, its owner.
void take_over_mode(std::FILE* f, const fs::path& old_file) {
    struct stat st {};
    if (::stat(old_file.c_str(), &st) != 0)
        return;
    // Only the superuser may give a file away; anyone else's own file stays theirs anyway.
    [[maybe_unused]] const int owner_kept = fchown(fileno(f), st.st_uid, st.st_gid);
    [[maybe_unused]] const int mode_kept = fchmod(fileno(f), st.st_mode & 07777);
}

// A rename needs only the folder's permission, which would let us replace a file we may not
// write: someone else's read-only file is refused, as Windows refuses it. Our own read-only
// file is ours to replace (it keeps its mode).
int refusal_to_replace(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || st.st_uid == geteuid())
        return 0;
    return ::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) == 0 ? 0 : EACCES;
}

// A Ctrl-C or a kill during the few moments of a replace waits until the replace is done, so
// it does not leave the temporary behind. Held for the calling thread: in the window a signal
// may reach another thread, and a temporary left then is swept by a later write.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t held;
        sigemptyset(&held);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            sigaddset(&held, sig);
        pthread_sigmask(SIG_BLOCK, &held, &before_);
    }
    ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t before_;
};
#endif

#ifdef _WIN32
#define MODE(text) L##text
// The temporary's name is unique to this process and call, so plain "wb" is exclusive enough
// and avoids relying on C11 "x" support in the Windows C runtime.
#define NEW_FILE_MODE L"wb"
#else
#define MODE(text) text
#define NEW_FILE_MODE "wbx"
#endif

// Where a write to path really goes: symbolic links followed (a dangling one to the file it
// names), and whether that file may be replaced or must be written in place.
struct Destination {
    fs::path file;
    bool replace = true;
    bool exists = false;
};

fs::path follow_links(fs::path p) {
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(p, ec))
            break;
        const fs::path to = fs::read_symlink(p, ec);
        if (ec)
            break;
        p = to.is_absolute() ? to : p.parent_path() / to;
    }
    return p;
}

Destination destination_of(const fs::path& path) {
    std::error_code ec;
    // status() follows links as opening would, the kernel's own (/dev/stdout) included.
    const fs::file_status st = fs::status(path, ec);
    // Neither there nor missing: a loop of links, a folder we may not search. A plain file put
    // in the link's place would hide the fault.
    if (st.type() == fs::file_type::none)
        fail(path, ec.value());
    if (!fs::exists(st))
        return {follow_links(path), true, false};
    if (!fs::is_regular_file(st) || fs::hard_link_count(path, ec) > 1 || ec)
        return {path, false, true};
    const fs::path real = fs::is_symlink(path, ec) ? fs::canonical(path, ec) : path;
    return {ec ? path : real, true, true};
}

std::optional<int> temporary_owner(const std::string& name) {
    if (!name.starts_with(TEMP_PREFIX) || !name.ends_with(TEMP_SUFFIX))
        return std::nullopt;
    const std::string_view middle = std::string_view(name).substr(
        TEMP_PREFIX.size(), name.size() - TEMP_PREFIX.size() - TEMP_SUFFIX.size());
    const std::size_t dash = middle.find('-');
    if (dash == std::string_view::npos ||
        middle.substr(dash + 1).find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    int pid = 0;
    const auto [end, err] = std::from_chars(middle.data(), middle.data() + dash, pid);
    if (err != std::errc() || end != middle.data() + dash)
        return std::nullopt;
    return pid;
}

void remove_stale_temporaries(const fs::path& dir) {
    std::error_code ec;
    const auto now = fs::file_time_type::clock::now();
    for (fs::directory_iterator it(dir.empty() ? "." : dir, ec), end; !ec && it != end;
         it.increment(ec)) {
        const auto pid = temporary_owner(path_text(it->path().filename()));
        if (!pid || *pid == current_pid() || process_alive(*pid))
            continue;
        std::error_code ignored;
        const auto written = fs::last_write_time(it->path(), ignored);
        if (!ignored && now - written > STALE_AFTER)
            fs::remove(it->path(), ignored);
    }
}

// A name no file has yet. One left by an earlier process that had the same id (ids come round
// again; in a container the program may always be the first) is passed over, never reused.
fs::path temporary_name_in(const fs::path& dir) {
    static std::atomic<unsigned> counter{0};
    for (;;) {
        fs::path name = dir / u8path(std::string(TEMP_PREFIX) + std::to_string(current_pid()) +
                                     "-" + std::to_string(counter++) + std::string(TEMP_SUFFIX));
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(name, ec)))
            return name;
    }
}

void write_all(std::FILE* f, const fs::path& shown, std::string_view data) {
    errno = 0;
    if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f) != data.size())
        fail(shown, last_errno());
    if (std::fflush(f) != 0)
        fail(shown, last_errno());
}

void write_in_place(const Destination& d, const fs::path& shown, std::string_view data) {
    errno = 0;
    FilePtr f(open_file(d.file, MODE("wb")));
    if (!f)
        fail(shown, last_errno());
    write_all(f.get(), shown, data);
    if (std::fclose(f.release()) != 0)
        fail(shown, last_errno());
}

[[noreturn]] void fail_beside(const fs::path& shown, int err) {
    throw FileError(path_text(shown) +
                    ": cannot create a file in its folder: " + system_message(err));
}

void replace_through_temporary(const Destination& d, const fs::path& shown, std::string_view data) {
    if (d.exists)
        if (const int err = refusal_to_replace(d.file); err != 0)
            fail(shown, err);
    const fs::path tmp = temporary_name_in(d.file.parent_path());
    [[maybe_unused]] SignalsHeld held;
    errno = 0;
    std::FILE* raw = open_file(tmp, NEW_FILE_MODE);
    if (!raw)
        fail_beside(shown, last_errno());
    try {
        FilePtr f(raw);
        if (d.exists)
            take_over_mode(f.get(), d.file);
        write_all(f.get(), shown, data);
        if (!sync_file(f.get()))
            fail(shown, last_errno());
        if (std::fclose(f.release()) != 0)
            fail(shown, last_errno());
        if (const int err = replace_file(tmp, d.file); err != 0)
            fail(shown, err);
    } catch (...) {
        discard_temporary(tmp);
        throw;
    }
}

} // namespace

bool is_file(const fs::path& path) {
    std::error_code ec;
    return !path.empty() && fs::is_regular_file(path, ec);
}

bool is_dir(const fs::path& path) {
    std::error_code ec;
    return !path.empty() && fs::is_directory(path, ec);
}

bool is_file_utf8(std::string_view utf8_path) {
    return is_file(u8path(utf8_path));
}

bool is_dir_utf8(std::string_view utf8_path) {
    return is_dir(u8path(utf8_path));
}

std::vector<std::uint8_t> read_file(const fs::path& path, std::uint64_t max_size) {
    errno = 0;
    FilePtr f(open_file(path, MODE("rb")));
    if (!f)
        fail(path, last_errno());
    std::vector<std::uint8_t> data;
    // The size a regular file reports saves growing the buffer step by step; what is read
    // still decides (a file in /proc reports 0, a growing one more than it said).
    std::error_code ec;
    if (const auto size = fs::file_size(path, ec); !ec && size <= max_size)
        data.reserve(static_cast<std::size_t>(size));
    std::uint8_t buf[65536];
    for (;;) {
        const std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
        if (n > max_size - data.size())
            throw FileError(path_text(path) + ": larger than " + std::to_string(max_size) +
                            " bytes, too large to read");
        data.insert(data.end(), buf, buf + n);
        if (n < sizeof buf)
            break;
    }
    if (std::ferror(f.get()))
        fail(path, last_errno());
    return data;
}

void write_file_atomic(const fs::path& path, std::string_view data) {
    const Destination d = destination_of(path);
    if (!d.replace)
        return write_in_place(d, path, data);
    remove_stale_temporaries(d.file.parent_path());
    replace_through_temporary(d, path, data);
}

void write_file_atomic(const fs::path& path, const std::vector<std::uint8_t>& data) {
    write_file_atomic(path,
                      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

fs::path temporary_beside(const fs::path& target) {
    // Output that is written in place (a device, a pipe) gets its temporary where temporaries
    // belong, not in /dev.
    const Destination d = destination_of(target);
    std::error_code ec;
    const fs::path dir = d.replace ? d.file.parent_path() : fs::temp_directory_path(ec);
    remove_stale_temporaries(dir);
    return temporary_name_in(dir);
}

void commit_temporary(const fs::path& temporary, const fs::path& target) {
    try {
        const Destination d = destination_of(target);
        if (!d.replace) {
            const std::vector<std::uint8_t> data = read_file(temporary);
            write_in_place(
                d, target,
                std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
        } else {
            if (d.exists)
                if (const int err = refusal_to_replace(d.file); err != 0)
                    fail(target, err);
            [[maybe_unused]] SignalsHeld held;
            // Another program wrote it: on the disk before it takes the old file's place, as
            // everything written here is.
            errno = 0;
            FilePtr f(open_file(temporary, MODE("r+b")));
            if (!f)
                fail(target, last_errno());
            if (d.exists)
                take_over_mode(f.get(), d.file);
            if (!sync_file(f.get()))
                fail(target, last_errno());
            if (std::fclose(f.release()) != 0)
                fail(target, last_errno());
            if (const int err = replace_file(temporary, d.file); err != 0)
                fail(target, err);
        }
    } catch (...) {
        discard_temporary(temporary);
        throw;
    }
    discard_temporary(temporary);
}

void discard_temporary(const fs::path& temporary) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
}

} // namespace corvane
