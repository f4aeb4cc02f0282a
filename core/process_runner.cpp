#include "core/process_runner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <thread>
#include <utility>

#include "core/paths.hpp"
#include "core/script_supervisor.hpp"
#include "platform/child_wait.hpp"
#include "platform/errno_text.hpp"
#include "platform/file_util.hpp"
#include "platform/serial_queue.hpp"
#include "platform/spawn_attributes.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf8.hpp"
#include "platform/uuid.hpp"

extern char** environ;

namespace nimbrel {

namespace {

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
    std::string error;  // why nothing runs, when pid is -1
};

Spawned failed(int err) {
    return {-1, errnoText(err)};
}

// The descriptor limit this program started with, before prepareProgram() raised it: what its
// children get back. Written once at the start, before any thread.
rlimit startingFileLimit{};
bool haveStartingFileLimit = false;

// What a child needs, made before the start.
struct LaunchPlan {
    std::vector<std::string> argStrings;
    std::vector<char*> argv;
    std::vector<std::string> envStrings;
    std::vector<char*> envp;
    char* const* environment = nullptr;

    LaunchPlan(const std::string& executable, const std::vector<std::string>& arguments,
               const std::optional<Environment>& env) {
        if (env) {
            envStrings.reserve(env->size());
            for (const auto& [key, value] : *env) envStrings.push_back(key + "=" + value);
            for (auto& entry : envStrings) envp.push_back(entry.data());
            envp.push_back(nullptr);
        }
        argStrings.reserve(arguments.size() + 1);
        argStrings.push_back(executable);
        argStrings.insert(argStrings.end(), arguments.begin(), arguments.end());
        for (auto& arg : argStrings) argv.push_back(arg.data());
        argv.push_back(nullptr);
        environment = env ? envp.data() : environ;
    }
};

}  // namespace
}  // namespace nimbrel

// Tests and benchmarks live outside the bundle: they link an object that defines this to name
// their build's supervisor program (core/supervisor/build_supervisor.cpp). The bundle's programs
// leave it undefined and find the supervisor beside themselves only.
extern "C" const char* nbBuildSupervisorProgram() __attribute__((weak));

namespace nimbrel {
namespace {

// The supervisor program: beside our own executable; in tests and benchmarks, in their build.
const std::optional<std::string>& supervisorProgram() {
    static const std::optional<std::string> program = []() -> std::optional<std::string> {
        if (auto bin = ownBinDirectory()) {
            std::string beside = *bin + "/" + kSupervisorProgramName;
            if (::access(beside.c_str(), X_OK) == 0) return beside;
        }
        if (nbBuildSupervisorProgram) {
            const char* built = nbBuildSupervisorProgram();
            if (built && ::access(built, X_OK) == 0) return std::string(built);
        }
        return std::nullopt;
    }();
    return program;
}

// Waits for the launch-error pipe of a supervisor: it closes at the script's exec, or carries why
// the script could not start (the supervisor is then reaped).
Spawned awaitLaunch(pid_t pid, int errorPipe) {
    int launchError = 0;
    ssize_t n;
    do {
        n = ::read(errorPipe, &launchError, sizeof launchError);
    } while (n < 0 && errno == EINTR);
    ::close(errorPipe);
    if (n == static_cast<ssize_t>(sizeof launchError)) {
        reap(pid);
        return failed(launchError);
    }
    return {pid, {}};
}

// Starts the supervisor program on the script with posix_spawn, which copies nothing of this
// process. Its process group, or session, is made by the spawn; the descriptor limit and the
// signal state the script gets are set by the supervisor before the script is started (see
// core/script_supervisor.hpp).
Spawned spawnUnderSupervisor(const LaunchPlan& plan, int outputFd, const std::string& outputPath,
                             ChildScope scope) {
    const auto& program = supervisorProgram();
    if (!program)
        return {-1, std::string("its supervisor ") + kSupervisorProgramName + " is missing"};
    int errorPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) return failed(errno);
    // Above the standard descriptors, so the move to launchErrorFd is a real dup2.
    int errorWrite = ::fcntl(errorPipe[1], F_DUPFD_CLOEXEC, 10);
    ::close(errorPipe[1]);
    if (errorWrite < 0) {
        int err = errno;
        ::close(errorPipe[0]);
        return failed(err);
    }
    const char* mode = scope == ChildScope::endsWithUs ? supervisor::endsWithParentMode
                                                       : supervisor::execMode;
    std::vector<std::string> head{
        *program, mode, std::to_string(::getpid()), outputPath,
        haveStartingFileLimit ? std::to_string(startingFileLimit.rlim_cur) : std::string("-"),
        haveStartingFileLimit ? std::to_string(startingFileLimit.rlim_max) : std::string("-")};
    std::vector<char*> argv;
    for (auto& arg : head) argv.push_back(arg.data());
    for (char* arg : plan.argv) argv.push_back(arg);  // the script's, ending with the null

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    int err = posix_spawn_file_actions_init(&actions);
    if (!err && (err = posix_spawnattr_init(&attr)) != 0)
        posix_spawn_file_actions_destroy(&actions);
    if (err) {
        ::close(errorWrite);
        ::close(errorPipe[0]);
        return failed(err);
    }
    err = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (!err) err = posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
    if (!err) err = posix_spawn_file_actions_adddup2(&actions, outputFd, STDERR_FILENO);
    if (!err)
        err = posix_spawn_file_actions_adddup2(&actions, errorWrite, supervisor::launchErrorFd);
    // Descriptors some library opened without close-on-exec stay ours.
    if (!err)
        err = posix_spawn_file_actions_addclosefrom_np(&actions, supervisor::launchErrorFd + 1);
    // Own process group, so a time-out or cancel reaches everything the program started.
    if (!err) err = setCleanSignalsAndOwnGroup(attr, scope == ChildScope::ownSession);
    pid_t pid = -1;
    if (!err)
        err = posix_spawn(&pid, program->c_str(), &actions, &attr, argv.data(), plan.environment);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(errorWrite);
    if (err) {
        ::close(errorPipe[0]);
        return {-1, *program + ": " + errnoText(err)};
    }
    return awaitLaunch(pid, errorPipe[0]);
}

enum class Ending { exited, signalled, timedOut, cancelled };

struct Waited {
    Ending ending;
    int value = 0;  // exit status or signal number
};

// Waits for the child within the deadline, signalling its group on a stop request. The leader
// is reaped here only when nothing more is to be done with its group; otherwise it is handed to
// finishGroupLater.
//
// `groupEndsWithLeader`: when the leader dies by a signal, whatever is left in its group is killed
// before the leader is reaped, so a supervisor killed with its guard leaves nothing behind (see
// core/supervisor/supervisor_main.cpp).
Waited waitForChild(pid_t pid, Clock::Duration timeout, std::stop_token stop,
                    bool groupEndsWithLeader) {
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
                if (groupEndsWithLeader && info.si_code != CLD_EXITED) ::kill(-pid, SIGKILL);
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
        waitForChildOrWake(pidfd.get(), wake.get(), !stopped, until);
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
                                 Clock::Duration timeout, std::stop_token stop, ChildScope scope) {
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
    // Held by every process that shares the file as its output; see removeStaleOutputFiles.
    ::flock(output.get(), LOCK_EX | LOCK_NB);

    auto finish = [&](std::optional<std::int32_t> status, const std::string& note) {
        std::string bytes = readAll(output.get());
        ::unlink(outputPath.c_str());
        output.reset();
        return ProcessResult{status, decodeUtf8Lossy(bytes) + note};
    };

    if (stop.stop_requested()) return finish(std::nullopt, cancellationNote(executable));

    const LaunchPlan plan(executable, arguments, environment);
    const Spawned spawned = spawnUnderSupervisor(plan, output.get(), outputPath, scope);
    if (spawned.pid < 0) {
        return finish(std::nullopt, "\n(couldn't launch " + name + ": " + spawned.error + ")");
    }

    auto waited = waitForChild(spawned.pid, timeout, stop, scope == ChildScope::endsWithUs);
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

void ProcessRunner::prepareProgram() {
    struct sigaction childDefault {};
    childDefault.sa_handler = SIG_DFL;
    sigemptyset(&childDefault.sa_mask);
    ::sigaction(SIGCHLD, &childDefault, nullptr);
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return;
    startingFileLimit = files;
    haveStartingFileLimit = true;
    if (files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
}

int ProcessRunner::removeStaleOutputFiles() {
    static constexpr std::string_view prefix = "nimbrelstorage-";
    static constexpr std::string_view suffix = ".out";
    static constexpr std::size_t uuidLength = 36;
    const std::string folder = temporaryFolder();
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return 0;
    std::vector<std::string> names;
    while (auto* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name.size() == prefix.size() + uuidLength + suffix.size() && name.starts_with(prefix) &&
            name.ends_with(suffix))
            names.emplace_back(name);
    }
    ::closedir(dir);
    int removed = 0;
    for (const auto& name : names) {
        const std::string path = folder + "/" + name;
        // Never follow a link, never block on a FIFO; only a plain file of our own.
        UniqueFd fd(
            ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat opened {};
        if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
            opened.st_uid != ::geteuid())
            continue;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a run still holds it
        struct stat named {};
        if (::lstat(path.c_str(), &named) != 0 || named.st_dev != opened.st_dev ||
            named.st_ino != opened.st_ino)
            continue;
        if (::unlink(path.c_str()) == 0) ++removed;
    }
    return removed;
}

std::optional<std::vector<std::string>> supervisorExecPrefix() {
    const auto& program = supervisorProgram();
    if (!program) return std::nullopt;
    return std::vector<std::string>{
        *program, supervisor::execMode, std::to_string(::getpid()), "-",
        haveStartingFileLimit ? std::to_string(startingFileLimit.rlim_cur) : std::string("-"),
        haveStartingFileLimit ? std::to_string(startingFileLimit.rlim_max) : std::string("-")};
}

std::string ProcessRunner::cancellationNote(const std::string& executable) {
    return "\n(" + std::string(lastPathComponent(executable)) + " cancelled)";
}

}  // namespace nimbrel
