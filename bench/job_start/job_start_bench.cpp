// The cost of starting a job as the number of jobs started before grows. The pin manager keeps
// every job's progress for the life of the process; starting one more, and running it, must cost
// the same after a hundred thousand jobs as at first.
//
//   job_start_bench [JOBS [ROUNDS]]
//
// In each of ROUNDS (5) rounds, with a fresh pin manager, starts JOBS (100000) empty pin jobs, as
// a flood of POST /pin requests with no paths does, on a manual main queue that runs each job to
// its end before the next starts. Two subscribers watch the progress and the path-to-job map, as
// the menu-bar window does. Prints the rate of the first 1,000 starts of the round (the
// reference) and of its last 1,000, their ratio, and the median ratio of the rounds.

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/settings_store.hpp"
#include "pinning/pin_manager.hpp"
#include "platform/main_executor.hpp"

namespace nimbrel {
namespace {

double threadCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The ratio first/last of one round, or none when it failed.
std::optional<double> round(int number, long jobs) {
    constexpr long kWindow = 1000;
    if (jobs < 2 * kWindow) jobs = 2 * kWindow;
    char tmpl[] = "/tmp/nb-job-start-bench-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    double firstRate = 0;
    double lastRate = 0;
    {
        ManualClock clock;
        ManualExecutor main(clock);
        SettingsStore settings(dir + "/settings.json");
        PinManagerPorts ports;
        // Never run: the jobs have no paths.
        ports.executor = std::make_shared<ProcessRunnerWarmupExecutor>("/bin/false", dir);
        ports.settings = &settings;
        PinManager pins(main, ports);
        std::size_t seen = 0;
        auto progress = pins.progressByJob().subscribe(
            [&](const std::map<std::string, WarmupProgress>& all) { seen += all.size() & 1; });
        auto paths = pins.pathJobs().subscribe(
            [&](const std::map<std::string, std::string>& all) { seen += all.size() & 1; });

        auto startOne = [&] {
            pins.startJob(WarmupVerb::pin, {}, TaskPriority::utility);
            main.runUntilIdle();
        };
        // CPU time of this thread: time spent waiting for a core on a busy machine is not
        // counted, and the best of a few windows is taken.
        auto rateOf = [&](long count) {
            double start = threadCpuSeconds();
            for (long i = 0; i < count; ++i) startOne();
            return count / (threadCpuSeconds() - start);
        };
        firstRate = rateOf(kWindow);
        for (long i = 2 * kWindow; i < jobs; ++i) startOne();
        lastRate = rateOf(kWindow);
        if (pins.progressByJob().get().size() != static_cast<std::size_t>(jobs)) {
            std::fprintf(stderr, "job_start_bench: %zu jobs kept, %ld started\n",
                         pins.progressByJob().get().size(), jobs);
            return std::nullopt;
        }
        if (seen == static_cast<std::size_t>(-1)) std::puts("");
    }
    std::filesystem::remove_all(dir);
    std::printf(
        "  round %d: last 1,000 at %.0f starts/s (reference: the first 1,000 of the same round, "
        "%.0f starts/s); first/last %.2fx\n",
        number, lastRate, firstRate, firstRate / lastRate);
    return firstRate / lastRate;
}

int run(long jobs, int rounds) {
    std::printf(
        "pin manager, empty jobs started and run one after another, %ld in all per round, with "
        "a fresh manager each round (thread CPU time)\n",
        jobs);
    // A 1,000-start window lasts a few milliseconds, so one round is at the mercy of the
    // machine's other work: the median of the rounds is the figure.
    std::vector<double> ratios;
    for (int i = 1; i <= rounds; ++i) {
        auto ratio = round(i, jobs);
        if (!ratio) return 1;
        ratios.push_back(*ratio);
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("  median first/last over %d rounds: %.2fx\n", rounds, ratios[ratios.size() / 2]);
    return 0;
}

}  // namespace
}  // namespace nimbrel

int main(int argc, char** argv) {
    long jobs = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 100000;
    int rounds = std::max(1, argc > 2 ? static_cast<int>(std::strtol(argv[2], nullptr, 10)) : 5);
    return nimbrel::run(jobs, rounds);
}
