#include "common/file_io.hpp"

#include "common/error.hpp"
#include "common/text.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace corvane {
namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

[[noreturn]] void fail(const std::filesystem::path& path, int err) {
    throw FileError(path_text(path) + ": " + system_message(err));
}

#ifdef _WIN32
std::FILE* open_file(const std::filesystem::path& path, bool exclusive_write) {
    // The temporary name is unique to this process and call, so plain "wb" is exclusive enough
    // and avoids relying on C11 "x" support in the Windows C runtime.
    return _wfopen(path.c_str(), exclusive_write ? L"wb" : L"rb");
}

int current_pid() {
    return _getpid();
}

bool sync_file(std::FILE* f) {
    return _commit(_fileno(f)) == 0;
}

int replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return 0;
    return GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO;
}
#else
std::FILE* open_file(const std::filesystem::path& path, bool exclusive_write) {
    return std::fopen(path.c_str(), exclusive_write ? "wbx" : "rb");
}

int current_pid() {
    return static_cast<int>(getpid());
}

bool sync_file(std::FILE* f) {
    return fsync(fileno(f)) == 0;
}

int replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}
#endif

std::filesystem::path temp_sibling(const std::filesystem::path& path) {
    static std::atomic<unsigned> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".%d-%u-%llu.tmp", current_pid(), counter++,
                  static_cast<unsigned long long>(stamp) % 1000000);
    std::filesystem::path tmp = path;
    tmp += suffix;
    return tmp;
}

void write_all(std::FILE* f, const std::filesystem::path& tmp, std::string_view data) {
    errno = 0;
    if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f) != data.size())
        fail(tmp, errno ? errno : EIO);
    if (std::fflush(f) != 0 || !sync_file(f))
        fail(tmp, errno ? errno : EIO);
}

} // namespace

bool is_file(const std::filesystem::path& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

bool is_dir(const std::filesystem::path& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::is_directory(path, ec);
}

bool is_file_utf8(std::string_view utf8_path) {
    return is_file(u8path(utf8_path));
}

bool is_dir_utf8(std::string_view utf8_path) {
    return is_dir(u8path(utf8_path));
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    errno = 0;
    FilePtr f(open_file(path, false));
    if (!f)
        fail(path, errno ? errno : EIO);
    std::vector<std::uint8_t> data;
    std::uint8_t buf[65536];
    for (;;) {
        const std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
        data.insert(data.end(), buf, buf + n);
        if (n < sizeof buf)
            break;
    }
    if (std::ferror(f.get()))
        fail(path, errno ? errno : EIO);
    return data;
}

void write_file_atomic(const std::filesystem::path& path, std::string_view data) {
    const std::filesystem::path tmp = temp_sibling(path);
    errno = 0;
    std::FILE* raw = open_file(tmp, true);
    if (!raw)
        fail(path, errno ? errno : EIO);
    try {
        FilePtr f(raw);
        write_all(f.get(), tmp, data);
        if (std::fclose(f.release()) != 0)
            fail(tmp, errno ? errno : EIO);
        if (const int err = replace_file(tmp, path); err != 0)
            fail(path, err);
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove(tmp, ignored);
        throw;
    }
}

void write_file_atomic(const std::filesystem::path& path, const std::vector<std::uint8_t>& data) {
    write_file_atomic(path,
                      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

} // namespace corvane
