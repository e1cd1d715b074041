// Lines per second through OcdProcess (a child writing OpenOCD-like output into our pipe, split,
// cleaned and handed to a callback), against `cat` of the same bytes into a pipe read whole.
#include "openocd_runner/ocd_process.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

namespace {

constexpr long kLines = 200000;

// Colour codes, CR progress and an invalid byte, as a noisy OpenOCD run prints them.
const std::string& sample_file() {
    static const std::string path = [] {
        const std::string p =
            (std::filesystem::temp_directory_path() / "corvane-bench-lines.txt").string();
        std::ofstream f(p, std::ios::binary);
        for (long i = 0; i < kLines; i += 4) {
            f << "\x1b[32mInfo : flash write " << i << "\x1b[0m\n";
            f << "progress " << i % 100 << "%\r";
            f << "Warn : odd byte \xff here\r\n";
            f << "  leading blanks kept " << i << "\n";
        }
        return p;
    }();
    return path;
}

// Runs one job whose consumer takes each line as the window's queue or the command line would:
// by value, then lets it go.
long run_job(const std::string& file) {
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        long lines = 0;
    };
    auto done = std::make_shared<Done>();
    corvane::openocd_runner::OcdProcess job(
        {"/bin/cat", file},
        [done](std::string line) {
            done->lines += 1;
            benchmark::DoNotOptimize(line.data());
        },
        [done](int) {
            std::lock_guard lock(done->mutex);
            done->done = true;
            done->cv.notify_all();
        });
    job.start();
    std::unique_lock lock(done->mutex);
    done->cv.wait(lock, [&] { return done->done; });
    return done->lines;
}

void BM_OcdProcessLines(benchmark::State& state) {
    const std::string& file = sample_file();
    long lines = 0;
    for (auto _ : state)
        lines += run_job(file);
    state.counters["lines_per_s"] =
        benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OcdProcessLines)->Unit(benchmark::kMillisecond)->UseRealTime();

// run_sync also keeps every line for its caller; this shows what that costs.
void BM_RunSyncLines(benchmark::State& state) {
    const std::string& file = sample_file();
    long lines = 0;
    for (auto _ : state)
        lines += static_cast<long>(
            corvane::openocd_runner::OcdProcess::run_sync({"/bin/cat", file}).lines.size());
    state.counters["lines_per_s"] =
        benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RunSyncLines)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CatIntoPipe(benchmark::State& state) {
    const std::string cmd = "/bin/cat '" + sample_file() + "'";
    std::array<char, 65536> buf{};
    long lines = 0;
    for (auto _ : state) {
        std::FILE* pipe = popen(cmd.c_str(), "r");
        std::size_t n = 0;
        while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0)
            benchmark::DoNotOptimize(buf.data());
        pclose(pipe);
        lines += kLines;
    }
    state.counters["lines_per_s"] =
        benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CatIntoPipe)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
