#pragma once

// The supervisor of a script that ends with us (ChildScope::endsWithUs): it leads the script's
// process group, runs the script as its child and passes the script's end on as its own, and
// kills the whole group when the program that started it ends. Shared by the supervisor program
// (nimbrel-storage-supervisor, started without copying the program) and the runner's own
// fallback, a forked copy of the program. Only async-signal-safe calls: a forked copy of a
// multi-threaded program may find any lock held.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace nimbrel::supervisor {

// The supervisor hears of the program's end through this signal; any other sender is told apart
// by the parent being unchanged.
inline constexpr int parentGoneSignal = SIGUSR2;
// Where a launch error (an errno) is written; it closes at the script's exec.
inline constexpr int launchErrorFd = 3;

inline void writeErrno(int fd, int err) {
    [[maybe_unused]] auto written = ::write(fd, &err, sizeof err);
}

// The script's own process, forked from the supervisor: it dies with the supervisor, whichever
// way that ends (the runner that waits for the supervisor kills the rest of the group); a clean
// signal state, then exec.
[[noreturn]] inline void execScript(const char* executable, char* const* argv, char* const* envp,
                                    pid_t supervisor) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != supervisor) ::_exit(137);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(executable, argv, envp);
    writeErrno(launchErrorFd, errno);
    ::_exit(127);
}

// Runs the supervisor, which leads its own process group already, with standard input, output
// and error in place and launchErrorFd open (close-on-exec). `childLimit`: the descriptor limit
// the script gets, if any. `outputPath` is removed when the program has gone.
[[noreturn]] inline void run(const char* executable, char* const* argv, char* const* envp,
                             pid_t parent, const char* outputPath, const rlimit* childLimit) {
    // SIGCHLD ignored (inherited that way) would reap the script unseen and never wake us.
    struct sigaction childDefault {};
    childDefault.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &childDefault, nullptr);
    if (childLimit) ::setrlimit(RLIMIT_NOFILE, childLimit);
    sigset_t watched;
    sigemptyset(&watched);
    for (int sig : {SIGCHLD, parentGoneSignal, SIGTERM, SIGINT, SIGHUP, SIGQUIT})
        sigaddset(&watched, sig);
    ::sigprocmask(SIG_SETMASK, &watched, nullptr);
    // A copy of a large program must not dump its core when it passes a signal on.
    rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    auto groupGone = [outputPath] {
        ::unlink(outputPath);
        ::kill(0, SIGKILL);
        ::_exit(137);
    };
    ::prctl(PR_SET_PDEATHSIG, parentGoneSignal);
    if (::getppid() != parent) groupGone();
    // Nothing else of ours (sockets, locks, pipes) stays open in the supervisor or the script.
    ::syscall(SYS_close_range, launchErrorFd + 1, ~0U, 0);

    const pid_t self = ::getpid();
    pid_t script = ::fork();
    if (script == 0) execScript(executable, argv, envp, self);
    if (script < 0) {
        writeErrno(launchErrorFd, errno);
        ::_exit(127);
    }
    ::close(launchErrorFd);
    for (;;) {
        siginfo_t info{};
        int sig = ::sigwaitinfo(&watched, &info);
        if (sig == parentGoneSignal && ::getppid() != parent) groupGone();
        if (sig != SIGCHLD) continue;  // the group's signals reach the script itself
        int status = 0;
        if (::waitpid(script, &status, WNOHANG) != script) continue;
        if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
        // Pass the script's death on as ours, so the runner reads it as the script's.
        int ended = WTERMSIG(status);
        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;
        ::sigaction(ended, &defaults, nullptr);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, ended);
        ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
        ::kill(::getpid(), ended);
        ::_exit(128 + ended);
    }
}

}  // namespace nimbrel::supervisor
