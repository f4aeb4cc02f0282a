// Pins through the panel interface at scale: the real panel server, live data source, pin
// manager and settings store on a main queue of their own, a pin script that returns at once,
// and 32 clients that each send POST /pin for one path and wait for that path to be pinned.
//
//   pin_throughput_bench SCRIPT PINS [CONCURRENCY]
//
// SCRIPT is the pin script (it gets "pin", the path and the thread count, as from the
// application). The clients run in a process of their own, forked before any thread starts, as a
// panel client would: the measured process holds only the pin stack and this bench's watchers. It
// sends them the port and token once the server is up, then the number of each path as it is
// pinned, over a pipe; they send back how many pins failed when they are done. Prints one line per
// milestone (1,000, 5,000, 10,000 pinned, and the end): the rate of the last 500 pins before it;
// then the whole run's rate, the measured process's RSS at an idle start, at the end, a few seconds
// later and at its highest, beside the size of the pinned list as saved and the memory goal (twice
// the idle RSS plus the saved list), and
// the lag between a pin's end (its item recorded) and the settings write that holds it.
// bench/pin_throughput/run.sh runs it beside the same script run PINS times by xargs at the same
// concurrency.
//
//   pin_throughput_bench --app PID PORT TOKEN_FILE DRIVE SETTINGS_FILE PINS [CONCURRENCY]
//
// The same pins against the application program PID (started by app.sh), whose panel server
// listens on PORT: the clients run as threads of this process and ask GET /progress for their
// jobs; the RSS figures are the application's, the saved list is SETTINGS_FILE.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/support/panel_stack.hpp"
#include "platform/file_util.hpp"
#include "platform/main_executor.hpp"

namespace nimbrel {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A main queue on real time, run by one thread until stopped.
class LoopExecutor final : public QueuedExecutor {
public:
    LoopExecutor() : QueuedExecutor(Clock::system()) {}
    bool isMainThread() const override { return std::this_thread::get_id() == thread_; }
    void run(const std::atomic<bool>& stop) {
        thread_ = std::this_thread::get_id();
        while (!stop) {
            std::function<void()> work;
            {
                std::unique_lock lock(mutex_);
                work = takeReadyLocked();
                if (!work) {
                    auto next = nextDeadlineLocked();
                    auto limit = std::chrono::milliseconds(20);
                    if (next) {
                        auto left = *next - clock().now();
                        if (left < limit)
                            limit = std::chrono::duration_cast<std::chrono::milliseconds>(left) +
                                    std::chrono::milliseconds(1);
                    }
                    if (limit > std::chrono::milliseconds(0)) wake_.wait_for(lock, limit);
                    continue;
                }
            }
            work();
        }
    }

private:
    std::thread::id thread_;
};

// A figure of /proc/PID/status in KiB (this process's when PID is 0): "VmRSS" now, "VmHWM" the
// highest so far; -1 when the process is gone.
long statusKiB(std::string_view name, pid_t pid = 0) {
    std::ifstream status(pid == 0 ? std::string("/proc/self/status")
                                  : "/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':')
            return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    }
    return -1;
}
long rssKiB() {
    return statusKiB("VmRSS");
}

// The load average now, as "1 5 15".
std::string loadAverage() {
    std::ifstream loadavg("/proc/loadavg");
    std::string one, five, fifteen;
    loadavg >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

double seconds(SteadyClock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The rate of the last 500 pins before each milestone (1,000, 5,000, 10,000 and the end) that
// `ends`, the first `count` pins' ends in order, reaches.
void printMilestones(const std::vector<SteadyClock::time_point>& ends, long count, long pins) {
    constexpr long kWindow = 500;
    std::vector<long> milestones;
    for (long milestone : {1000L, 5000L, 10000L}) {
        if (milestone < pins) milestones.push_back(milestone);
    }
    milestones.push_back(pins);
    for (long milestone : milestones) {
        if (milestone < kWindow || milestone > count) continue;
        double span = seconds(ends[milestone - 1] - ends[milestone - kWindow]);
        std::printf("  at %ld pinned: %.1f pins/s (the last %ld)\n", milestone,
                    (kWindow - 1) / span, kWindow);
    }
}

// How long after the run the settled RSS is read: once the last saves are written and a burst's
// freed memory has gone back.
constexpr auto kSettle = PinManager::trimDelay + std::chrono::seconds(1);

// The RSS figures (KiB) beside the memory goal: twice the idle RSS plus the saved list.
void printMemory(const char* whose, long idle, long end, long settled, long peak,
                 const std::string& settingsFile) {
    std::error_code ec;
    auto listSize = std::filesystem::file_size(settingsFile, ec);
    const double listKiB = ec ? 0.0 : listSize / 1024.0;
    std::printf(
        "  %s: %ld KiB at an idle start, %ld KiB after the run, %ld KiB %lld s later, "
        "%ld KiB at the highest; the saved list %.0f KiB\n",
        whose, idle, end, settled,
        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kSettle).count()),
        peak, listKiB);
    std::printf("  memory goal: 2 x idle + the saved list = %.0f KiB\n", 2.0 * idle + listKiB);
}

// The items of the pinned list as written, counted by their "path" members while the file is
// read a piece at a time: the watcher's own memory stays out of the figures.
std::size_t countSavedItems(const std::string& file) {
    static constexpr std::string_view member = "\"path\"";
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::size_t count = 0;
    char buffer[65536];
    std::size_t kept = 0;  // the end of the last piece, which may hold the start of a member
    for (ssize_t n; (n = ::read(fd, buffer + kept, sizeof buffer - kept)) > 0;) {
        const std::string_view text(buffer, kept + static_cast<std::size_t>(n));
        for (auto at = text.find(member); at != std::string_view::npos;
             at = text.find(member, at + 1))
            ++count;
        kept = std::min(text.size(), member.size() - 1);
        std::memmove(buffer, text.data() + text.size() - kept, kept);
    }
    ::close(fd);
    return count;
}

// One request on a connection of its own (the server closes it once it has answered): the whole
// reply, or none when the connection fails.
std::optional<std::string> roundTrip(int port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::optional<std::string> reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        reply.emplace();
        readToEnd(fd, *reply);
    }
    ::close(fd);
    return reply;
}

std::string pinRequest(const std::string& token, const std::string& path) {
    const std::string body = "{\"paths\":[\"" + path + "\"]}";
    return "POST /pin HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

std::string getRequest(const std::string& token, const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
           "\r\n\r\n";
}

// One POST /pin of one path on a connection of its own; true on a 202.
bool postPin(int port, const std::string& token, const std::string& path) {
    auto reply = roundTrip(port, pinRequest(token, path));
    return reply && reply->starts_with("HTTP/1.1 202 ");
}

// The text of a string member of a reply's JSON body as the server writes it (compact, the
// member's text without escapes: a job identifier, a state); none when it is missing.
std::optional<std::string> stringMember(const std::string& reply, std::string_view name) {
    std::string key = "\"";
    key.append(name).append("\":\"");
    const auto body = reply.find("\r\n\r\n");
    if (body == std::string::npos) return std::nullopt;
    const auto at = reply.find(key, body);
    if (at == std::string::npos) return std::nullopt;
    const auto start = at + key.size();
    const auto end = reply.find('"', start);
    if (end == std::string::npos) return std::nullopt;
    return reply.substr(start, end - start);
}

// Whole records over the pipes between the two processes; false when the other end is gone.
bool writeAll(int fd, const void* data, std::size_t size) {
    return nimbrel::writeAll(fd, std::string_view(static_cast<const char*>(data), size));
}

bool readAll(int fd, void* data, std::size_t size) {
    char* at = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, at, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The client process. From the parent: the port, the token's length and the token, then the
// number of each path as its item is recorded; to the parent: the failed count when done. Ends
// if the parent goes away.
[[noreturn]] void runClients(int fromParent, int toParent, const std::string& drive, long pins,
                             int concurrency) {
    std::int32_t port = 0;
    std::uint32_t tokenSize = 0;
    if (!readAll(fromParent, &port, sizeof port) ||
        !readAll(fromParent, &tokenSize, sizeof tokenSize) || tokenSize > 4096)
        ::_exit(3);
    std::string token(tokenSize, '\0');
    if (!readAll(fromParent, token.data(), token.size())) ::_exit(3);

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<bool> pinned(static_cast<std::size_t>(pins), false);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        char buffer[4096];
        std::size_t kept = 0;  // the start of a number cut at the end of the last read
        for (;;) {
            const ssize_t n = ::read(fromParent, buffer + kept, sizeof buffer - kept);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            const std::size_t size = kept + static_cast<std::size_t>(n);
            const std::size_t whole = size - size % sizeof(std::int64_t);
            {
                std::lock_guard lock(mutex);
                for (std::size_t at = 0; at < whole; at += sizeof(std::int64_t)) {
                    std::int64_t number;
                    std::memcpy(&number, buffer + at, sizeof number);
                    if (number >= 0 && number < pins)
                        pinned[static_cast<std::size_t>(number)] = true;
                }
            }
            changed.notify_all();
            kept = size - whole;
            std::memmove(buffer, buffer + whole, kept);
        }
        // The parent closes its end only after the result: an earlier end means it is gone.
        if (!done) ::_exit(3);
    });
    reader.detach();

    std::atomic<long> next{0};
    std::atomic<long> failed{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < concurrency; ++c) {
        clients.emplace_back([&] {
            for (long i; (i = next++) < pins;) {
                const std::string path = drive + "/item-" + std::to_string(i);
                if (!postPin(port, token, path)) {
                    ++failed;
                    continue;
                }
                // A pin that fails is never recorded: it counts as failed after a while.
                std::unique_lock lock(mutex);
                if (!changed.wait_for(lock, std::chrono::seconds(30),
                                      [&] { return pinned[static_cast<std::size_t>(i)]; }))
                    ++failed;
            }
        });
    }
    for (auto& client : clients) client.join();
    done = true;
    const std::int64_t result = failed.load();
    ::_exit(writeAll(toParent, &result, sizeof result) ? 0 : 3);
}

// The client process's ends of the pipes, as the parent holds them.
struct Clients {
    pid_t pid;
    int toClients;    // the port and token, then the pinned numbers
    int fromClients;  // the failed count
};

int run(const std::string& script, const std::string& dir, long pins, int concurrency,
        const Clients& clientProcess) {
    const std::string drive = dir + "/NimbrelDrive";
    const std::string settingsPath = dir + "/config/settings.json";

    std::atomic<bool> stop{false};
    std::atomic<int> port{0};
    std::mutex mutex;
    // When each item was recorded, in the list's order.
    std::vector<SteadyClock::time_point> recorded;
    LoopExecutor main;

    std::thread mainThread([&] {
        // The drive here is a plain folder standing for the mount: the bench measures the pin
        // pipeline, not the mount check.
        bench::PanelStack stack(main, settingsPath,
                                std::make_shared<ProcessRunnerWarmupExecutor>(
                                    script, drive, [](const std::string&) { return true; }),
                                dir + "/state");
        PinManager& manager = stack.pins;
        // The items are appended as their pins end: the new ones are at the end. Their numbers go
        // to the clients; once the clients are done, the writes fail and are dropped.
        std::size_t seen = 0;
        std::vector<std::int64_t> numbers;
        auto watch = manager.pinned().subscribe([&](const std::vector<PinnedItem>& items) {
            if (items.size() <= seen) return;
            auto now = SteadyClock::now();
            numbers.clear();
            {
                std::lock_guard lock(mutex);
                for (; seen < items.size(); ++seen) {
                    numbers.push_back(
                        std::stoll(items[seen].path.substr(items[seen].path.rfind('-') + 1)));
                    recorded.push_back(now);
                }
            }
            writeAll(clientProcess.toClients, numbers.data(),
                     numbers.size() * sizeof(std::int64_t));
        });
        port = stack.server->listeningPort();
        main.run(stop);
        stack.server.reset();
        manager.flushSaves();
        waitForWorkers(std::chrono::seconds(30));
    });
    while (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long idleRss = rssKiB();
    std::string token;
    std::ifstream(dir + "/state/" + PanelIPCServer::tokenFileName) >> token;

    // The settings writes: how many items each one held, and when.
    std::vector<std::pair<SteadyClock::time_point, std::size_t>> saves;
    std::atomic<bool> watching{true};
    const int notify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    std::filesystem::create_directories(dir + "/config");
    ::inotify_add_watch(notify, (dir + "/config").c_str(), IN_MOVED_TO);
    std::thread saveWatch([&] {
        alignas(inotify_event) char buffer[4096];
        while (watching) {
            auto n = ::read(notify, buffer, sizeof buffer);
            if (n <= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            auto now = SteadyClock::now();
            saves.emplace_back(now, countSavedItems(settingsPath));
        }
    });

    std::printf(
        "%ld pins through POST /pin, %d in flight, a pin script that returns at once (load: %s)\n",
        pins, concurrency, loadAverage().c_str());
    std::fflush(stdout);

    const auto begin = SteadyClock::now();
    const std::int32_t portNumber = port;
    const auto tokenSize = static_cast<std::uint32_t>(token.size());
    std::int64_t failed = pins;
    bool clientsDone = writeAll(clientProcess.toClients, &portNumber, sizeof portNumber) &&
                       writeAll(clientProcess.toClients, &tokenSize, sizeof tokenSize) &&
                       writeAll(clientProcess.toClients, token.data(), token.size()) &&
                       readAll(clientProcess.fromClients, &failed, sizeof failed);
    const auto end = SteadyClock::now();
    const long endRss = rssKiB();
    const long peakRss = statusKiB("VmHWM");
    std::this_thread::sleep_for(kSettle);
    const long settledRss = rssKiB();
    stop = true;
    mainThread.join();
    ::close(clientProcess.toClients);
    ::close(clientProcess.fromClients);
    int status = 0;
    while (::waitpid(clientProcess.pid, &status, 0) < 0 && errno == EINTR) {
    }
    clientsDone = clientsDone && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    watching = false;
    saveWatch.join();
    ::close(notify);

    printMilestones(recorded, static_cast<long>(recorded.size()), pins);
    if (clientsDone) {
        std::printf("  whole run: %.1f pins/s, %ld failed or not pinned within 30 s\n",
                    pins / seconds(end - begin), static_cast<long>(failed));
    } else {
        std::printf("  whole run: the client process ended without a result\n");
    }
    printMemory("RSS", idleRss, endRss, settledRss, peakRss, settingsPath);
    // Lag: for each item, the first write whose list held it.
    std::vector<double> lags;
    std::size_t s = 0;
    for (std::size_t k = 0; k < recorded.size(); ++k) {
        while (s < saves.size() && saves[s].second < k + 1) ++s;
        if (s == saves.size()) break;
        lags.push_back(seconds(saves[s].first - recorded[k]));
    }
    std::sort(lags.begin(), lags.end());
    if (lags.empty()) {
        std::printf("  end-to-save lag: no write seen\n");
    } else {
        std::printf(
            "  end-to-save lag: median %.0f ms, max %.0f ms over %zu pins; %zu settings writes\n",
            lags[lags.size() / 2] * 1000, lags.back() * 1000, lags.size(), saves.size());
    }
    std::filesystem::remove_all(dir);
    return clientsDone && failed == 0 ? 0 : 1;
}

// The application program, started by app.sh, that the app mode measures.
struct Application {
    pid_t pid;
    int port;
    std::string tokenFile;
    std::string drive;         // the drive's mount point, where the pinned paths lie
    std::string settingsFile;  // where it saves the pinned list
};

// The same pins against the application program. A client cannot be told over a pipe that its
// path is pinned: it asks GET /progress for its job until the job's state is "done" (its item is
// recorded by then) or "error", first 2 ms after the POST, then at twice the wait up to 50 ms.
int runApplication(const Application& app, long pins, int concurrency) {
    using namespace std::chrono_literals;
    std::string token;
    std::ifstream(app.tokenFile) >> token;
    if (token.empty()) {
        std::fprintf(stderr, "pin_throughput_bench: no token in %s\n", app.tokenFile.c_str());
        return 1;
    }
    // Idle: once GET /status answers and a second has passed.
    const auto started = SteadyClock::now();
    for (;;) {
        auto reply = roundTrip(app.port, getRequest(token, "/status"));
        if (reply && reply->starts_with("HTTP/1.1 200 ")) break;
        if (SteadyClock::now() - started > 30s || ::kill(app.pid, 0) != 0) {
            std::fprintf(stderr, "pin_throughput_bench: GET /status never answered\n");
            return 1;
        }
        std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(1s);
    const long idleRss = statusKiB("VmRSS", app.pid);
    std::printf(
        "%ld pins through POST /pin to the application, %d in flight, each client asking "
        "GET /progress until its job is done, a pin script that returns at once "
        "(load: %s)\n",
        pins, concurrency, loadAverage().c_str());
    std::fflush(stdout);

    // When each pin was seen done, in the order they were seen.
    std::vector<SteadyClock::time_point> finished(static_cast<std::size_t>(pins));
    std::atomic<long> finishedCount{0};
    std::atomic<long> next{0};
    std::atomic<long> failed{0};
    std::atomic<long> polls{0};
    const auto begin = SteadyClock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < concurrency; ++c) {
        clients.emplace_back([&] {
            for (long i; (i = next++) < pins;) {
                const std::string path = app.drive + "/item-" + std::to_string(i);
                auto reply = roundTrip(app.port, pinRequest(token, path));
                auto job = reply && reply->starts_with("HTTP/1.1 202 ")
                               ? stringMember(*reply, "jobId")
                               : std::nullopt;
                if (!job) {
                    ++failed;
                    continue;
                }
                const std::string progress = getRequest(token, "/progress?jobId=" + *job);
                const auto deadline = SteadyClock::now() + 30s;
                auto wait = 2ms;
                std::string state;
                while (state != "done" && state != "error" && SteadyClock::now() < deadline) {
                    std::this_thread::sleep_for(wait);
                    wait = std::min(wait * 2, std::chrono::milliseconds(50));
                    ++polls;
                    auto answer = roundTrip(app.port, progress);
                    state = answer ? stringMember(*answer, "state").value_or("") : "";
                }
                if (state != "done") {
                    ++failed;
                    continue;
                }
                finished[static_cast<std::size_t>(finishedCount++)] = SteadyClock::now();
            }
        });
    }
    for (auto& client : clients) client.join();
    const auto end = SteadyClock::now();
    const long endRss = statusKiB("VmRSS", app.pid);
    const long peakRss = statusKiB("VmHWM", app.pid);
    std::this_thread::sleep_for(kSettle);
    const long settledRss = statusKiB("VmRSS", app.pid);
    const long settledPeak = statusKiB("VmHWM", app.pid);

    const long done = finishedCount;
    std::sort(finished.begin(), finished.begin() + done);
    printMilestones(finished, done, pins);
    std::printf(
        "  whole run: %.1f pins/s, %ld failed or not done within 30 s; %ld GET /progress "
        "(%.1f a pin)\n",
        pins / seconds(end - begin), failed.load(), polls.load(),
        static_cast<double>(polls.load()) / static_cast<double>(pins));
    printMemory("application RSS", idleRss, endRss, settledRss, std::max(peakRss, settledPeak),
                app.settingsFile);
    if (::kill(app.pid, 0) != 0) {
        std::printf("  the application ended during the run\n");
        return 1;
    }
    return failed == 0 ? 0 : 1;
}

}  // namespace
}  // namespace nimbrel

int main(int argc, char** argv) {
    if (argc >= 8 && std::string_view(argv[1]) == "--app") {
        const long pins = std::max(1L, std::strtol(argv[7], nullptr, 10));
        const int concurrency =
            std::max(1, argc > 8 ? static_cast<int>(std::strtol(argv[8], nullptr, 10)) : 32);
        std::signal(SIGPIPE, SIG_IGN);
        return nimbrel::runApplication(
            {static_cast<pid_t>(std::strtol(argv[2], nullptr, 10)),
             static_cast<int>(std::strtol(argv[3], nullptr, 10)), argv[4], argv[5], argv[6]},
            pins, concurrency);
    }
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: pin_throughput_bench SCRIPT PINS [CONCURRENCY]\n"
                     "       pin_throughput_bench --app PID PORT TOKEN_FILE DRIVE SETTINGS_FILE "
                     "PINS [CONCURRENCY]\n");
        return 2;
    }
    const long pins = std::max(1L, std::strtol(argv[2], nullptr, 10));
    const int concurrency =
        std::max(1, argc > 3 ? static_cast<int>(std::strtol(argv[3], nullptr, 10)) : 32);
    char tmpl[] = "/tmp/nb-pin-throughput-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
        std::perror("pin_throughput_bench: mkdtemp");
        return 1;
    }
    const std::string dir = tmpl;
    const std::string drive = dir + "/NimbrelDrive";
    std::filesystem::create_directories(drive);

    // The clients' process is forked here, while this process has no other thread.
    int toClients[2];
    int fromClients[2];
    if (::pipe2(toClients, O_CLOEXEC) != 0 || ::pipe2(fromClients, O_CLOEXEC) != 0) {
        std::perror("pin_throughput_bench: pipe2");
        std::filesystem::remove_all(dir);
        return 1;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("pin_throughput_bench: fork");
        std::filesystem::remove_all(dir);
        return 1;
    }
    if (pid == 0) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(3);
        ::close(toClients[1]);
        ::close(fromClients[0]);
        nimbrel::runClients(toClients[0], fromClients[1], drive, pins, concurrency);
    }
    ::close(toClients[0]);
    ::close(fromClients[1]);
    // Numbers written after the clients are done go to a closed pipe: an error, not a signal.
    // (The pin scripts start with every signal at its default.)
    std::signal(SIGPIPE, SIG_IGN);
    return nimbrel::run(argv[1], dir, pins, concurrency, {pid, toClients[1], fromClients[0]});
}
