#include "core/detached_launch.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>

#include "core/process_runner.hpp"
#include "core/script_supervisor.hpp"
#include "platform/child_wait.hpp"
#include "platform/errno_text.hpp"
#include "platform/file_util.hpp"
#include "platform/serial_queue.hpp"
#include "platform/spawn_attributes.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf8.hpp"

extern char** environ;

namespace nimbrel {

namespace {

DetachedLaunch notStarted(std::string why) {
    return {DetachedLaunch::Ending::notStarted, 0, std::move(why)};
}

// An unnamed file in the temp folder, so nothing is left behind: it goes away with the last
// process that holds it (what a program that runs on writes after our wait stays there unread
// until it ends). /dev/null where the folder can't hold one.
int openOutput() {
    std::error_code error;
    auto folder = std::filesystem::temp_directory_path(error);
    if (error) folder = "/tmp";
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    return fd;
}

// What the program wrote, from the start: it wrote through our file position.
std::string readFromStart(int fd) {
    std::string bytes;
    if (::lseek(fd, 0, SEEK_SET) == 0) readToEnd(fd, bytes);
    return decodeUtf8Lossy(bytes);
}

int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

using Ended = std::function<void(DetachedLaunch::Ending, int)>;

// The program runs on: its exit status is collected whenever it comes, and handed to `ended`.
void reapLater(pid_t pid, Ended ended = {}) {
    try {
        std::thread([pid, ended = std::move(ended)] {
            setCurrentThreadName("NimbrelReaper");
            const int status = reap(pid);
            if (!ended || status < 0) return;
            if (WIFSIGNALED(status)) {
                ended(DetachedLaunch::Ending::signalled, WTERMSIG(status));
            } else {
                ended(DetachedLaunch::Ending::exited, WEXITSTATUS(status));
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread to wait on: it stays a zombie until we end, which is better than a worker
        // held for as long as the user keeps a window open.
    }
}

// Starts the program under the supervisor's "exec" mode in a session of its own; its pid, or why
// it didn't start.
std::pair<pid_t, std::string> spawnDetached(std::vector<std::string> command, int outputFd) {
    int errorPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) return {-1, errnoText(errno)};
    UniqueFd errorRead(errorPipe[0]);
    // Above the standard descriptors, so the move to launchErrorFd is a real dup2. Ours closes
    // once the program has it, so that the pipe's end is the program's exec.
    std::optional<UniqueFd> errorWrite;
    errorWrite.emplace(::fcntl(errorPipe[1], F_DUPFD_CLOEXEC, 10));
    const int dupError = errno;
    ::close(errorPipe[1]);
    if (errorWrite->get() < 0) return {-1, errnoText(dupError)};

    std::vector<char*> argv;
    for (auto& arg : command) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    int err = posix_spawn_file_actions_init(&actions);
    if (err) return {-1, errnoText(err)};
    if ((err = posix_spawnattr_init(&attr)) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return {-1, errnoText(err)};
    }
    err = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (!err) err = posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
    if (!err) err = posix_spawn_file_actions_adddup2(&actions, outputFd, STDERR_FILENO);
    if (!err)
        err = posix_spawn_file_actions_adddup2(&actions, errorWrite->get(),
                                               supervisor::launchErrorFd);
    if (!err)
        err = posix_spawn_file_actions_addclosefrom_np(&actions, supervisor::launchErrorFd + 1);
    // A session of its own: no signal meant for our group or our terminal reaches it.
    if (!err) err = setCleanSignalsAndOwnGroup(attr, true);
    pid_t pid = -1;
    if (!err) err = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (err) return {-1, command[0] + ": " + errnoText(err)};

    // The pipe closes at the program's exec, or carries why the exec failed.
    errorWrite.reset();
    int launchError = 0;
    ssize_t n;
    do {
        n = ::read(errorRead.get(), &launchError, sizeof launchError);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof launchError)) {
        reap(pid);
        return {-1, errnoText(launchError)};
    }
    return {pid, {}};
}

// The supervisor's "exec" command line for the program; none when the supervisor is missing.
std::optional<std::vector<std::string>> execCommand(const std::string& executable,
                                                    const std::vector<std::string>& arguments) {
    auto command = supervisorExecPrefix();
    if (!command) return std::nullopt;
    command->push_back(executable);
    command->insert(command->end(), arguments.begin(), arguments.end());
    return command;
}

std::string missingSupervisor() {
    return std::string("its supervisor ") + kSupervisorProgramName + " is missing";
}

}  // namespace

DetachedStart startDetached(const std::string& executable,
                            const std::vector<std::string>& arguments, int outputFd,
                            std::function<void(DetachedLaunch::Ending, int value)> ended) {
    auto command = execCommand(executable, arguments);
    if (!command) return {-1, missingSupervisor()};
    auto [pid, why] = spawnDetached(std::move(*command), outputFd);
    if (pid < 0) return {-1, why};
    reapLater(pid, std::move(ended));
    return {pid, {}};
}

DetachedLaunch launchDetached(const std::string& executable,
                              const std::vector<std::string>& arguments, Clock::Duration wait,
                              std::stop_token stop) {
    if (stop.stop_requested()) return notStarted("cancelled");
    auto command = execCommand(executable, arguments);
    if (!command) return notStarted(missingSupervisor());

    UniqueFd output(openOutput());
    if (output.get() < 0) return notStarted("no file for its output: " + errnoText(errno));
    auto [pid, why] = spawnDetached(std::move(*command), output.get());
    if (pid < 0) return notStarted(why);

    using SteadyClock = std::chrono::steady_clock;
    const auto deadline =
        SteadyClock::now() + std::clamp(wait, Clock::Duration::zero(), kLongestWait);
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    std::optional<std::stop_callback<std::function<void()>>> onStop;
    if (wake.get() >= 0) {
        int fd = wake.get();
        onStop.emplace(stop, std::function<void()>([fd] { ::eventfd_write(fd, 1); }));
    }
    for (;;) {
        siginfo_t info{};
        int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
        if (rc == 0 && info.si_pid == pid) {
            if (info.si_code == CLD_EXITED)
                return {DetachedLaunch::Ending::exited, info.si_status, readFromStart(output.get())};
            return {DetachedLaunch::Ending::signalled, info.si_status,
                    readFromStart(output.get())};
        }
        // Someone else reaped it: how it went is not ours to know, and nothing is left to reap.
        if (rc < 0 && errno != EINTR) return {DetachedLaunch::Ending::running, 0, {}};
        auto now = SteadyClock::now();
        if (now >= deadline || stop.stop_requested()) break;
        waitForChildOrWake(pidfd.get(), wake.get(), true, deadline);
    }
    reapLater(pid);
    return {DetachedLaunch::Ending::running, 0, {}};
}

}  // namespace nimbrel
