#include "test_support.hpp"

#include "common/text.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>

#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace corvane::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    for (;;) {
        path_ = fs::temp_directory_path() /
                ("corvane-test-" + std::to_string(rd()) + "-" + std::to_string(counter++));
        if (fs::create_directory(path_))
            return;
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

fs::path TempDir::operator/(std::string_view utf8_name) const {
    return path_ / u8path(utf8_name);
}

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
    if (!f)
        throw std::runtime_error("cannot write " + path_text(path));
}

void write_text(const fs::path& path, std::string_view text) {
    write_bytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f)
        throw std::runtime_error("cannot read " + path_text(path));
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {});
}

std::string read_text(const fs::path& path) {
    const auto bytes = read_bytes(path);
    return std::string(bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> pattern_bytes(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<std::uint8_t>((i * 31 + seed) % 251); // never a run of 0xFF
    return out;
}

StandIn::StandIn(fs::path exe) : exe_(std::move(exe)) {
    fs::create_directories(exe_.parent_path());
    fs::copy_file(CORVANE_STANDIN, exe_, fs::copy_options::overwrite_existing);
}

void StandIn::script(std::string_view commands) const {
    write_text(exe_.parent_path() / "standin.txt", commands);
}

std::vector<std::vector<std::string>> StandIn::runs() const {
    std::vector<std::vector<std::string>> runs;
    const fs::path record = exe_.parent_path() / "standin-args.txt";
    if (!fs::exists(record))
        return runs;
    std::vector<std::string> current;
    std::istringstream in(read_text(record));
    for (std::string line; std::getline(in, line);) {
        if (line == "--end--") {
            runs.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(line);
        }
    }
    return runs;
}

std::vector<std::string> StandIn::last_run() const {
    const auto all = runs();
    return all.empty() ? std::vector<std::string>{} : all.back();
}

#ifndef _WIN32
namespace {

std::vector<std::string> merged_environment(const std::vector<std::string>& overrides) {
    std::vector<std::string> env(overrides);
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('=') + 1);
        const bool replaced =
            std::any_of(overrides.begin(), overrides.end(),
                        [&](const std::string& o) { return o.starts_with(name); });
        if (!replaced)
            env.push_back(entry);
    }
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

} // namespace

RunResult run_program(const fs::path& exe, const std::vector<std::string>& args,
                      const fs::path& cwd, const std::vector<std::string>& env) {
    TempDir capture;
    const fs::path out_file = capture / "stdout";
    const fs::path err_file = capture / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT, 0600);
    if (!cwd.empty())
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<std::string> storage{exe.string()};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv = pointers(storage);
    std::vector<std::string> env_storage = merged_environment(env);
    std::vector<char*> envp = pointers(env_storage);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + exe.string());
    int status = 0;
    waitpid(pid, &status, 0);
    RunResult r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_text(out_file);
    r.err = read_text(err_file);
    return r;
}
#endif

} // namespace corvane::test
