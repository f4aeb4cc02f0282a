#include "core/process_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>

#include "platform/file_util.hpp"
#include "platform/serial_queue.hpp"
#include "platform/uuid.hpp"

extern char** environ;

namespace nimbrel {

namespace {

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }
    void reset(int fd) {
        reset();
        fd_ = fd;
    }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

std::string errorText(int err) {
    char buffer[256];
    // The GNU strerror_r returns the text, which may or may not live in `buffer`.
    return ::strerror_r(err, buffer, sizeof buffer);
}

std::string temporaryFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = tmp && *tmp ? tmp : "/tmp";
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

std::string readAll(int fd) {
    std::string bytes;
    char buffer[65536];
    off_t offset = 0;
    for (;;) {
        auto n = ::pread(fd, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {};  // an unreadable file counts as empty output
        if (n == 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
}

int openPidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

void reap(pid_t pid) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Finishes a child's group after run() has let go of it: at `killAt` every process left in the
// group gets SIGKILL, then the leader is reaped. The leader is kept unreaped until then so that
// its process group id cannot be reused by an unrelated group meanwhile.
void finishGroupLater(pid_t pid, std::chrono::steady_clock::time_point killAt) {
    auto finish = [pid, killAt] {
        std::this_thread::sleep_until(killAt);
        ::kill(-pid, SIGKILL);
        reap(pid);
    };
    try {
        std::thread([finish] {
            setCurrentThreadName("NimbrelReaper");
            finish();
        }).detach();
    } catch (const std::system_error&) {
        // No thread to wait on: cut the grace short rather than leave a zombie.
        ::kill(-pid, SIGKILL);
        reap(pid);
    }
}

struct Spawned {
    pid_t pid = -1;
    int error = 0;
};

Spawned spawn(const std::string& executable, const std::vector<std::string>& arguments,
              const std::optional<Environment>& environment, int outputFd) {
    std::vector<std::string> envStrings;
    std::vector<char*> envp;
    if (environment) {
        envStrings.reserve(environment->size());
        for (const auto& [key, value] : *environment) envStrings.push_back(key + "=" + value);
        for (auto& entry : envStrings) envp.push_back(entry.data());
        envp.push_back(nullptr);
    }
    std::vector<std::string> argStrings;
    argStrings.reserve(arguments.size() + 1);
    argStrings.push_back(executable);
    argStrings.insert(argStrings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& arg : argStrings) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (int err = posix_spawn_file_actions_init(&actions)) return {-1, err};
    if (int err = posix_spawnattr_init(&attr)) {
        posix_spawn_file_actions_destroy(&actions);
        return {-1, err};
    }
    sigset_t noSignals;
    sigset_t allSignals;
    sigemptyset(&noSignals);
    sigfillset(&allSignals);
    int err = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (!err) err = posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
    if (!err) err = posix_spawn_file_actions_adddup2(&actions, outputFd, STDERR_FILENO);
    // Descriptors some library opened without close-on-exec stay ours.
    if (!err) err = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // Own process group, so a time-out or cancel reaches everything the program started; a
    // clean signal state, whatever the calling thread blocks or ignores.
    if (!err)
        err = posix_spawnattr_setflags(
            &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (!err) err = posix_spawnattr_setpgroup(&attr, 0);
    if (!err) err = posix_spawnattr_setsigmask(&attr, &noSignals);
    if (!err) err = posix_spawnattr_setsigdefault(&attr, &allSignals);
    pid_t pid = -1;
    if (!err)
        err = posix_spawn(&pid, executable.c_str(), &actions, &attr, argv.data(),
                          environment ? envp.data() : environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (err) return {-1, err};
    return {pid, 0};
}

enum class Ending { exited, signalled, timedOut, cancelled };

struct Waited {
    Ending ending;
    int value = 0;  // exit status or signal number
};

// Waits for the child within the deadline, signalling its group on a stop request. The leader
// is reaped here only when nothing more is to be done with its group; otherwise it is handed to
// finishGroupLater.
Waited waitForChild(pid_t pid, Clock::Duration timeout, std::stop_token stop) {
    using SteadyClock = std::chrono::steady_clock;
    auto deadline = SteadyClock::now() + std::clamp(timeout, Clock::Duration::zero(), kLongestWait);

    UniqueFd pidfd(openPidfd(pid));
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    std::optional<std::stop_callback<std::function<void()>>> onStop;
    if (wake.get() >= 0) {
        int fd = wake.get();
        onStop.emplace(stop, std::function<void()>([fd] { ::eventfd_write(fd, 1); }));
    }

    bool stopped = false;  // SIGTERM sent on a stop request
    bool killed = false;   // SIGKILL sent after the grace
    SteadyClock::time_point killAt = SteadyClock::time_point::max();
    auto onStopRequest = [&] {
        stopped = true;
        killAt = SteadyClock::now() + ProcessRunner::killGrace;
        ::kill(-pid, SIGTERM);
    };

    for (;;) {
        if (!stopped && stop.stop_requested()) onStopRequest();

        // WNOWAIT: look at the ending without reaping, so the group id stays ours.
        siginfo_t info{};
        int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (rc == 0 && info.si_pid == pid) {
            if (stopped && !killed) {
                finishGroupLater(pid, killAt);
            } else {
                reap(pid);
            }
            if (info.si_code == CLD_EXITED) return {Ending::exited, info.si_status};
            return {stopped ? Ending::cancelled : Ending::signalled, info.si_status};
        }
        if (rc < 0 && errno != EINTR) {
            // Not our child any more (someone else reaped it): nothing is left to wait for.
            return {Ending::signalled, 0};
        }

        auto now = SteadyClock::now();
        if (now >= deadline) {
            if (!killed) {
                ::kill(-pid, SIGTERM);
                finishGroupLater(pid, stopped ? killAt : now + ProcessRunner::killGrace);
            } else {
                finishGroupLater(pid, now);
            }
            return {Ending::timedOut};
        }
        if (stopped && !killed && now >= killAt) {
            ::kill(-pid, SIGKILL);
            killed = true;
            continue;
        }

        auto until = deadline;
        if (stopped && !killed) until = std::min(until, killAt);
        // Without a pidfd (old kernel) or an eventfd, fall back to a short poll interval.
        if (pidfd.get() < 0 || wake.get() < 0)
            until = std::min(until, now + std::chrono::milliseconds(20));
        auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now);
        timespec ts{static_cast<time_t>(wait.count() / 1'000'000'000),
                    static_cast<long>(wait.count() % 1'000'000'000)};
        pollfd fds[2];
        nfds_t count = 0;
        if (pidfd.get() >= 0) fds[count++] = {pidfd.get(), POLLIN, 0};
        if (wake.get() >= 0 && !stopped) fds[count++] = {wake.get(), POLLIN, 0};
        ::ppoll(fds, count, &ts, nullptr);
    }
}

}  // namespace

Environment processEnvironment(const Environment& extra) {
    Environment result;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        auto eq = text.find('=');
        if (eq == std::string_view::npos) continue;
        result.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
    result["PATH"] = kScriptSearchPath;
    for (const auto& [key, value] : extra) result[key] = value;
    return result;
}

ProcessResult ProcessRunner::run(const std::string& executable,
                                 const std::vector<std::string>& arguments,
                                 const std::optional<Environment>& environment,
                                 Clock::Duration timeout, std::stop_token stop) {
    const std::string name(lastPathComponent(executable));

    // The temp folder is shared by all users: create the file exclusively, never through a link,
    // and read it back through our own descriptor.
    std::string outputPath;
    UniqueFd output;
    if (auto uuid = randomUUID()) {
        outputPath = temporaryFolder() + "/nimbrelstorage-" + *uuid + ".out";
        output.reset(
            ::open(outputPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    }
    if (output.get() < 0) {
        return {std::nullopt, "couldn't create a temp file for " + executable + "'s output"};
    }

    auto finish = [&](std::optional<std::int32_t> status, const std::string& note) {
        std::string bytes = readAll(output.get());
        ::unlink(outputPath.c_str());
        output.reset();
        return ProcessResult{status, decodeUtf8Lossy(bytes) + note};
    };

    if (stop.stop_requested()) return finish(std::nullopt, cancellationNote(executable));

    auto spawned = spawn(executable, arguments, environment, output.get());
    if (spawned.pid < 0) {
        return finish(std::nullopt,
                      "\n(couldn't launch " + name + ": " + errorText(spawned.error) + ")");
    }

    auto waited = waitForChild(spawned.pid, timeout, stop);
    switch (waited.ending) {
        case Ending::exited:
            return finish(waited.value, "");
        case Ending::signalled:
            return finish(std::nullopt,
                          "\n(" + name + " killed by signal " + std::to_string(waited.value) + ")");
        case Ending::cancelled:
            return finish(std::nullopt, cancellationNote(executable));
        case Ending::timedOut:
            break;
    }
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    return finish(std::nullopt,
                  "\n(" + name + " timed out after " + std::to_string(seconds) + " s)");
}

std::string ProcessRunner::cancellationNote(const std::string& executable) {
    return "\n(" + std::string(lastPathComponent(executable)) + " cancelled)";
}

std::string decodeUtf8Lossy(std::string_view bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    const std::size_t size = bytes.size();
    std::size_t i = 0;
    auto byteAt = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
    while (i < size) {
        unsigned char lead = byteAt(i);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        // Length and the allowed range of the second byte, which excludes overlong forms,
        // surrogates and code points past U+10FFFF.
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        }
        if (length == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        // Each maximal valid prefix of a broken sequence becomes one replacement character.
        std::size_t good = 1;
        while (good < length && i + good < size) {
            unsigned char b = byteAt(i + good);
            unsigned char lo = good == 1 ? low : 0x80;
            unsigned char hi = good == 1 ? high : 0xBF;
            if (b < lo || b > hi) break;
            ++good;
        }
        if (good == length) {
            out.append(bytes.substr(i, length));
        } else {
            out += kReplacement;
        }
        i += good;
    }
    return out;
}

}  // namespace nimbrel
