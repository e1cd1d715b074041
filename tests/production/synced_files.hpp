#pragma once

// The fsync spy linked into the test program notes every file the program syncs; this reads
// its notes, for the tests that must know data was on the disk before a call returned.
#if defined(CORVANE_FSYNC_SPY_LINKED) && !defined(__SANITIZE_ADDRESS__) &&                         \
    !defined(__SANITIZE_THREAD__)
#define CORVANE_SEES_SYNCS 1

#include "common/text.hpp"
#include "test_support.hpp"

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace corvane::test {

// The files (and directories) synced while action runs, in the order they were synced.
template <typename Action> std::vector<std::filesystem::path> files_synced_by(Action&& action) {
    const TempDir notes;
    const std::filesystem::path log = notes / "synced.txt";
    ::setenv("FSYNC_SPY_LOG", log.c_str(), 1);
    action();
    ::unsetenv("FSYNC_SPY_LOG");
    std::vector<std::filesystem::path> synced;
    std::istringstream lines(std::filesystem::exists(log) ? read_text(log) : "");
    // "<program> <file>": the program's name has no blank, the file's may.
    for (std::string line; std::getline(lines, line);)
        synced.push_back(u8path(line.substr(line.find(' ') + 1)));
    return synced;
}

} // namespace corvane::test
#endif
