#include "common/error.hpp"
#include "common/file_io.hpp"
#include "common/text.hpp"
#include "test_support.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <thread>

#ifndef _WIN32
#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;
using testing::HasSubstr;
using testing::Not;

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(path_text(entry.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
}

struct WriteTest : testing::Test {
    test::TempDir dir;
};

TEST_F(WriteTest, ReplacesAPlainFileAndLeavesNothingElse) {
    write_text(dir / "out.bin", "old");
    write_file_atomic(dir / "out.bin", std::string_view("new"));
    EXPECT_EQ(read_text(dir / "out.bin"), "new");
    write_file_atomic(dir / "fresh.bin", std::string_view("x"));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"fresh.bin", "out.bin"}));
}

// The temporary's name is short: a name near the system's limit still works.
TEST_F(WriteTest, NamesNearTheLengthLimitWork) {
    const std::string name(249, 'n');
    write_file_atomic(dir / name, std::string_view("data"));
    EXPECT_EQ(read_text(dir / name), "data");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{name});
}

TEST_F(WriteTest, ErrorsNameTheUsersFileNotTheTemporary) {
    write_text(dir / "file", "x");
    try {
        write_file_atomic(dir / "file" / "out.bin", std::string_view("data"));
        FAIL();
    } catch (const FileError& e) {
        EXPECT_THAT(e.what(), testing::StartsWith(path_text(dir / "file" / "out.bin") + ": "));
        EXPECT_THAT(e.what(), Not(HasSubstr(".corvane-")));
    }
}

#ifndef _WIN32
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// A private or read-only file stays so once replaced.
TEST_F(WriteTest, KeepsTheOldFilesMode) {
    for (mode_t mode : {0600, 0444, 0640}) {
        write_text(dir / "out.bin", "old");
        ::chmod((dir / "out.bin").c_str(), mode);
        write_file_atomic(dir / "out.bin", std::string_view("new"));
        EXPECT_EQ(read_text(dir / "out.bin"), "new");
        EXPECT_EQ(mode_of(dir / "out.bin"), mode);
        ::chmod((dir / "out.bin").c_str(), 0644);
    }
}

TEST_F(WriteTest, FollowsASymbolicLinkToItsTarget) {
    fs::create_directory(dir / "real");
    write_text(dir / "real/out.bin", "old");
    fs::create_symlink("real/out.bin", dir / "link.bin");
    write_file_atomic(dir / "link.bin", std::string_view("new"));
    EXPECT_TRUE(fs::is_symlink(dir / "link.bin"));
    EXPECT_EQ(read_text(dir / "real/out.bin"), "new");
    // A link to a file that does not exist yet makes that file.
    fs::create_symlink("real/later.bin", dir / "dangling.bin");
    write_file_atomic(dir / "dangling.bin", std::string_view("made"));
    EXPECT_TRUE(fs::is_symlink(dir / "dangling.bin"));
    EXPECT_EQ(read_text(dir / "real/later.bin"), "made");
    EXPECT_EQ(names_in(dir / "real"), (std::vector<std::string>{"later.bin", "out.bin"}));
}

// The point of the temporary: a write that fails half-way (a full disk, a size limit) leaves
// the old file whole.
TEST_F(WriteTest, AWriteThatFailsHalfWayLeavesTheOldFileWhole) {
    const std::vector<std::uint8_t> old = test::pattern_bytes(0x10000, 1);
    test::write_bytes(dir / "out.bin", old);
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    struct rlimit small = before;
    small.rlim_cur = 0x4000;
    const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string message;
    try {
        write_file_atomic(dir / "out.bin", test::pattern_bytes(0x10000, 2));
    } catch (const FileError& e) {
        message = e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, previous_handler);
    EXPECT_THAT(message, testing::StartsWith(path_text(dir / "out.bin") + ": "));
    EXPECT_EQ(test::read_bytes(dir / "out.bin"), old);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.bin"});
}

// A link that leads round in a circle names no file: replacing it with one would hide that.
TEST_F(WriteTest, ALoopOfLinksIsAnError) {
    fs::create_symlink("b.bin", dir / "a.bin");
    fs::create_symlink("a.bin", dir / "b.bin");
    EXPECT_THROW(write_file_atomic(dir / "a.bin", std::string_view("x")), FileError);
    EXPECT_THROW(temporary_beside(dir / "a.bin"), FileError);
    EXPECT_TRUE(fs::is_symlink(dir / "a.bin"));
    EXPECT_TRUE(fs::is_symlink(dir / "b.bin"));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.bin", "b.bin"}));
}

// A rename needs only the folder's permission; someone else's read-only file is still not ours
// to replace. Run as another user, which only the superuser can arrange.
TEST_F(WriteTest, SomeoneElsesReadOnlyFileIsRefused) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs the superuser to act as another user";
    constexpr uid_t nobody = 65534;
    ::chmod(dir.path().c_str(), 0755);
    fs::create_directory(dir / "shared");
    ASSERT_EQ(::chown((dir / "shared").c_str(), nobody, nobody), 0);
    write_text(dir / "shared/theirs.bin", "theirs");
    ::chmod((dir / "shared/theirs.bin").c_str(), 0444);
    write_text(dir / "shared/dump.bin", "theirs");
    ::chmod((dir / "shared/dump.bin").c_str(), 0444);
    const pid_t pid = ::fork();
    if (pid == 0) {
        int failures = 0;
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0)
            ::_exit(100);
        try {
            write_file_atomic(dir / "shared/theirs.bin", std::string_view("ours"));
            ++failures;
        } catch (const FileError&) {
        }
        try {
            const fs::path tmp = temporary_beside(dir / "shared/dump.bin");
            write_text(tmp, "ours");
            commit_temporary(tmp, dir / "shared/dump.bin");
            ++failures;
        } catch (const FileError&) {
        }
        // Our own new file beside them is no one else's.
        try {
            write_file_atomic(dir / "shared/ours.bin", std::string_view("ours"));
            ::chmod((dir / "shared/ours.bin").c_str(), 0444);
            write_file_atomic(dir / "shared/ours.bin", std::string_view("ours again"));
        } catch (const FileError&) {
            ++failures;
        }
        ::_exit(failures);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_text(dir / "shared/theirs.bin"), "theirs");
    EXPECT_EQ(read_text(dir / "shared/dump.bin"), "theirs");
    EXPECT_EQ(read_text(dir / "shared/ours.bin"), "ours again");
    EXPECT_EQ(names_in(dir / "shared"),
              (std::vector<std::string>{"dump.bin", "ours.bin", "theirs.bin"}));
}

TEST_F(WriteTest, KeepsHardLinksTogether) {
    write_text(dir / "a.bin", "old");
    fs::create_hard_link(dir / "a.bin", dir / "b.bin");
    write_file_atomic(dir / "a.bin", std::string_view("new"));
    EXPECT_EQ(read_text(dir / "b.bin"), "new");
    EXPECT_EQ(fs::hard_link_count(dir / "a.bin"), 2u);
}

// A device or a FIFO is written into, never replaced by a regular file. The devices are
// copies made here, so that a fault cannot replace the system's own.
TEST_F(WriteTest, WritesDevicesAndFifosInPlace) {
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::string received;
    std::thread reader([&] { received = read_text(dir / "fifo"); });
    write_file_atomic(dir / "fifo", std::string_view("through the pipe"));
    reader.join();
    EXPECT_EQ(received, "through the pipe");
    EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"fifo"});

    if (::mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0 ||
        ::mknod((dir / "full").c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0)
        GTEST_SKIP() << "device nodes can only be made by the superuser";
    write_file_atomic(dir / "null", std::string_view("gone"));
    EXPECT_TRUE(fs::is_character_file(dir / "null"));
    try {
        write_file_atomic(dir / "full", std::string_view("x"));
        FAIL();
    } catch (const FileError& e) {
        EXPECT_THAT(e.what(), testing::StartsWith(path_text(dir / "full") + ": "));
    }
    EXPECT_TRUE(fs::is_character_file(dir / "full"));
}

// Temporaries a killed run left behind long ago are removed by the next write there; those of
// a live process, recent ones and anything that is not ours stay.
TEST_F(WriteTest, StaleTemporariesAreSweptOnTheNextWrite) {
    const auto age = [&](const char* name, std::chrono::hours by) {
        write_text(dir / name, "t");
        fs::last_write_time(dir / name, fs::file_time_type::clock::now() - by);
    };
    const std::string live = ".corvane-" + std::to_string(getppid()) + "-0.tmp";
    age(".corvane-2147483646-0.tmp", std::chrono::hours(2)); // no such process
    age(".corvane-2147483645-3.tmp", std::chrono::hours(0)); // gone, but recent
    age(live.c_str(), std::chrono::hours(2));
    age("other.tmp", std::chrono::hours(2));
    age(".corvane-x-0.tmp", std::chrono::hours(2));
    write_file_atomic(dir / "out.bin", std::string_view("x"));
    std::vector<std::string> kept{".corvane-2147483645-3.tmp", live, ".corvane-x-0.tmp",
                                  "other.tmp", "out.bin"};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(names_in(dir.path()), kept);
}
#endif

// A temporary left by an earlier process with this process's id (ids come round again) is in
// the way of the names this process would pick; writes go on all the same.
TEST_F(WriteTest, TemporariesLeftUnderTheSameProcessIdAreNoObstacle) {
    const std::string next = path_text(temporary_beside(dir / "out.bin").filename());
    const std::string stem = next.substr(0, next.rfind('-') + 1);
    const unsigned n = static_cast<unsigned>(std::stoul(next.substr(stem.size())));
    for (unsigned i = n + 1; i <= n + 5; ++i)
        write_text(dir / (stem + std::to_string(i) + ".tmp"), "left behind");
    write_file_atomic(dir / "out.bin", std::string_view("new"));
    EXPECT_EQ(read_text(dir / "out.bin"), "new");
    EXPECT_EQ(read_text(dir / (stem + std::to_string(n + 1) + ".tmp")), "left behind");
}

TEST_F(WriteTest, CommittedTemporaryTakesTheTargetsPlace) {
    write_text(dir / "dump.bin", "previous");
    const fs::path tmp = temporary_beside(dir / "dump.bin");
    EXPECT_EQ(tmp.parent_path(), dir.path());
    EXPECT_TRUE(test::is_temporary_name(path_text(tmp.filename()))) << tmp;
    EXPECT_NE(temporary_beside(dir / "dump.bin"), tmp);
    write_text(tmp, "dumped");
    commit_temporary(tmp, dir / "dump.bin");
    EXPECT_EQ(read_text(dir / "dump.bin"), "dumped");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"dump.bin"});

    // No temporary to commit: the target stays and the error names it.
    try {
        commit_temporary(temporary_beside(dir / "dump.bin"), dir / "dump.bin");
        FAIL();
    } catch (const FileError& e) {
        EXPECT_THAT(e.what(), testing::StartsWith(path_text(dir / "dump.bin") + ": "));
    }
    EXPECT_EQ(read_text(dir / "dump.bin"), "dumped");
}

#ifndef _WIN32
TEST_F(WriteTest, CommitFollowsLinksAndKeepsTheMode) {
    write_text(dir / "real.bin", "previous");
    ::chmod((dir / "real.bin").c_str(), 0600);
    fs::create_symlink("real.bin", dir / "dump.bin");
    const fs::path tmp = temporary_beside(dir / "dump.bin");
    write_text(tmp, "dumped");
    commit_temporary(tmp, dir / "dump.bin");
    EXPECT_TRUE(fs::is_symlink(dir / "dump.bin"));
    EXPECT_EQ(read_text(dir / "real.bin"), "dumped");
    EXPECT_EQ(mode_of(dir / "real.bin"), 0600u);

    // Output written in place has its temporary where temporaries belong, never in /dev.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(temporary_beside(dir / "fifo").parent_path(), fs::temp_directory_path());
}
#endif

TEST(ReadFile, RefusesMoreThanTheLimitWithoutReadingIt) {
    test::TempDir dir;
    write_text(dir / "f", std::string(100, 'x'));
    EXPECT_EQ(read_file(dir / "f", 100).size(), 100u);
    try {
        read_file(dir / "f", 99);
        FAIL();
    } catch (const FileError& e) {
        EXPECT_THAT(e.what(), HasSubstr("larger than 99 bytes"));
    }
}

} // namespace
} // namespace corvane
