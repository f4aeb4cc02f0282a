// Context switches and CPU time of whole processes over the same seconds, thread by thread,
// counted by the kernel's software counters. Each thread present at the start gets a counter that
// its descendants inherit, so the threads it starts meanwhile and that end before the last look
// (a worker per piece of work) are counted in its line; /proc's per-thread figures lose them.
//
//   nb_bench_idle_switches SECONDS PID...
//
// Prints, per thread present at the start: PID TID SWITCHES CPU-NS NAME. Needs the right to
// watch those processes (root, or perf_event_paranoid allowing it).

#include <dirent.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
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
    ::sleep(seconds);
    for (const auto& t : threads) {
        ::ioctl(t.switches, PERF_EVENT_IOC_DISABLE, 0);
        ::ioctl(t.clock, PERF_EVENT_IOC_DISABLE, 0);
    }
    for (const auto& t : threads) {
        std::printf("%s %s %llu %llu %s\n", t.pid.c_str(), t.tid.c_str(),
                    static_cast<unsigned long long>(readCounter(t.switches)),
                    static_cast<unsigned long long>(readCounter(t.clock)), t.name.c_str());
    }
    return 0;
}
