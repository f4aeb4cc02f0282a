// Context switches and CPU time of whole processes over the same seconds, thread by thread,
// counted by the kernel's software counters. Each thread present at the start gets a counter that
// its descendants inherit, so the threads it starts meanwhile and that end before the last look
// (a worker per piece of work) are counted in its line; /proc's per-thread figures lose them.
//
// The counters are also looked at every 100 ms: a look that finds a count grown after one that
// found it still is one wake-up from idle (a timer, a message), however many hand-offs between
// threads and round trips to other programs it then takes until the process is still again.
//
//   nb_bench_idle_switches SECONDS PID...
//
// Prints, per thread present at the start: PID TID SWITCHES WAKE-UPS CPU-NS NAME, then per process
// a line "PID - SWITCHES WAKE-UPS CPU-NS *" where its threads' wake-ups from idle are counted
// together. Needs the right to watch those processes (root, or perf_event_paranoid allowing it).

#include <dirent.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

int openCounter(pid_t tid, std::uint64_t config) {
    perf_event_attr attr{};
    attr.size = sizeof(attr);
    attr.type = PERF_TYPE_SOFTWARE;
    attr.config = config;
    attr.disabled = 1;
    attr.inherit = 1;
    return static_cast<int>(
        ::syscall(SYS_perf_event_open, &attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

std::uint64_t readCounter(int fd) {
    std::uint64_t value = 0;
    if (::read(fd, &value, sizeof(value)) != sizeof(value)) return 0;
    return value;
}

struct Thread {
    std::string pid, tid, name;
    int switches = -1, clock = -1;
};

// Wake-up counting over successive looks at a growing count.
struct Bursts {
    std::uint64_t last = 0;
    unsigned count = 0;
    bool active = false;
    void look(std::uint64_t now) {
        const bool grew = now != last;
        if (grew && !active) ++count;
        active = grew;
        last = now;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s SECONDS PID...\n", argv[0]);
        return 2;
    }
    const unsigned seconds = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10));
    std::vector<Thread> threads;
    for (int i = 2; i < argc; ++i) {
        const std::string taskDir = std::string("/proc/") + argv[i] + "/task";
        DIR* tasks = ::opendir(taskDir.c_str());
        if (!tasks) {
            std::fprintf(stderr, "no process %s\n", argv[i]);
            return 1;
        }
        while (const dirent* task = ::readdir(tasks)) {
            if (task->d_name[0] == '.') continue;
            Thread t{argv[i], task->d_name, {}};
            std::getline(std::ifstream(taskDir + "/" + t.tid + "/comm"), t.name);
            const auto tid = static_cast<pid_t>(std::atoi(task->d_name));
            t.switches = openCounter(tid, PERF_COUNT_SW_CONTEXT_SWITCHES);
            t.clock = openCounter(tid, PERF_COUNT_SW_TASK_CLOCK);
            if (t.switches < 0 || t.clock < 0) {
                std::fprintf(stderr, "can't count thread %s of %s: %s\n", t.tid.c_str(), argv[i],
                             std::strerror(errno));
                return 1;
            }
            threads.push_back(std::move(t));
        }
        ::closedir(tasks);
    }
    for (const auto& t : threads) {
        ::ioctl(t.switches, PERF_EVENT_IOC_ENABLE, 0);
        ::ioctl(t.clock, PERF_EVENT_IOC_ENABLE, 0);
    }
    std::vector<Bursts> threadBursts(threads.size());
    std::map<std::string, Bursts> processBursts;
    const auto look = [&] {
        std::map<std::string, std::uint64_t> sums;
        for (std::size_t i = 0; i < threads.size(); ++i) {
            const auto count = readCounter(threads[i].switches);
            threadBursts[i].look(count);
            sums[threads[i].pid] += count;
        }
        for (const auto& [pid, sum] : sums) processBursts[pid].look(sum);
    };
    // The first look sets where the counts start; it finds nothing grown.
    look();
    for (auto& b : threadBursts) b = Bursts{b.last};
    for (auto& [pid, b] : processBursts) b = Bursts{b.last};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (auto next = std::chrono::steady_clock::now(); next < end;) {
        next += std::chrono::milliseconds(100);
        std::this_thread::sleep_until(std::min(next, end));
        look();
    }
    for (const auto& t : threads) {
        ::ioctl(t.switches, PERF_EVENT_IOC_DISABLE, 0);
        ::ioctl(t.clock, PERF_EVENT_IOC_DISABLE, 0);
    }
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> totals;
    for (std::size_t i = 0; i < threads.size(); ++i) {
        const auto& t = threads[i];
        const auto switches = readCounter(t.switches);
        const auto clock = readCounter(t.clock);
        totals[t.pid].first += switches;
        totals[t.pid].second += clock;
        std::printf("%s %s %llu %u %llu %s\n", t.pid.c_str(), t.tid.c_str(),
                    static_cast<unsigned long long>(switches), threadBursts[i].count,
                    static_cast<unsigned long long>(clock), t.name.c_str());
    }
    for (const auto& [pid, total] : totals) {
        std::printf("%s - %llu %u %llu *\n", pid.c_str(),
                    static_cast<unsigned long long>(total.first), processBursts[pid].count,
                    static_cast<unsigned long long>(total.second));
    }
    return 0;
}
