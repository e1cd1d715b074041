#include "common/durable.hpp"

#include "common/error.hpp"
#include "common/file_io.hpp"
#include "common/text.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace corvane {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const fs::path& path, int err) {
    throw FileError(path_text(path) + ": " + system_message(err ? err : EIO));
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

#ifdef _WIN32
std::FILE* open_for_append(const fs::path& path) {
    return _wfopen(path.c_str(), L"ab");
}

bool sync_file(std::FILE* f) {
    return _commit(_fileno(f)) == 0;
}
#else
std::FILE* open_for_append(const fs::path& path) {
    return std::fopen(path.c_str(), "ab");
}

bool sync_file(std::FILE* f) {
    return fsync(fileno(f)) == 0;
}
#endif

fs::path folder_of(const fs::path& path) {
    return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

} // namespace

#ifdef _WIN32
void sync_directory(const fs::path&) {}
#else
void sync_directory(const fs::path& dir) {
    const fs::path shown = dir.empty() ? fs::path(".") : dir;
    const int fd = ::open(shown.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        fail(shown, errno);
    const int synced = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    // Some file systems cannot sync a directory at all; their entries are as safe as they get.
    if (synced != 0 && err != EINVAL && err != ENOTSUP)
        fail(shown, err);
}
#endif

void write_file_durable(const fs::path& path, std::string_view data) {
    write_file_atomic(path, data);
    // A link is followed to its target, which is the entry the replace changed.
    std::error_code ec;
    const fs::path written = fs::weakly_canonical(path, ec);
    sync_directory(folder_of(ec ? path : written));
}

void append_durable(const fs::path& path, std::string_view data) {
    std::error_code ec;
    const bool created = !fs::exists(path, ec);
    errno = 0;
    FilePtr f(open_for_append(path));
    if (!f)
        fail(path, errno);
    errno = 0;
    if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f.get()) != data.size())
        fail(path, errno);
    if (std::fflush(f.get()) != 0 || !sync_file(f.get()))
        fail(path, errno);
    if (std::fclose(f.release()) != 0)
        fail(path, errno);
    if (created)
        sync_directory(folder_of(path));
}

} // namespace corvane
