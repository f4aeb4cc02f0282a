// The supervisor program of every outside run (see core/script_supervisor.hpp for how it is
// started). libc only, so that starting it costs little.
//
// In the "ends" mode it leads the script's process group and runs the script as its child,
// passing the script's end on as its own. The group ends with the program that started it
// (PARENT-PID) in three ways; each covers a case that neither of the others does:
// - the supervisor: the program's end reaches it as a parent-death signal and it kills the group.
//   Alone in covering a program killed where no pidfd can be opened (an old kernel, a sandbox
//   whose system-call filter refuses it), as the guard then cannot watch the program;
// - the runner in the program that waits for the supervisor: when the supervisor dies by a
//   signal it kills the rest of the group (the script itself dies with the supervisor, by a
//   parent-death SIGKILL, but not what the script started). Alone in covering a supervisor killed
//   together with its guard (a kill of every process of our name) while the program lives;
// - a guard, a second child of the supervisor in the group, holding a pidfd of the program: it
//   kills the group when the supervisor dies or the program ends. Alone in covering a supervisor
//   killed while the program is stopped (job control stops the program's group, not this one),
//   and a supervisor stopped when the program ends: the kernel wakes a stopped group that the
//   program's end leaves orphaned (a hang-up and a continue), but not one that a process of the
//   same session adopts (a subreaper, the init of a pid namespace), which stays stopped.
// The one ending that takes nothing else with it is the script's exit: what it leaves in the group
// stays (a file manager that xdg-open started). A script that dies by a signal takes the group
// with it, as the runner cannot tell its end from the supervisor's.
// Signals that reach the group (hang-up, terminate, interrupt, quit) are the script's to answer:
// the supervisor and the guard block them.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "core/script_supervisor.hpp"

extern char** environ;

namespace {

using nimbrel::supervisor::launchErrorFd;

// The supervisor hears of the program's end, and the guard of the supervisor's, through this
// signal; any other sender is told apart by the parent being unchanged.
constexpr int parentGoneSignal = SIGUSR2;

void writeErrno(int err) {
    [[maybe_unused]] auto written = ::write(launchErrorFd, &err, sizeof err);
}

bool readNumber(const char* text, unsigned long long& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text, &end, 10);
    return errno == 0 && end != text && *end == '\0';
}

// Every signal at its default and nothing blocked, whatever we were given; then the script.
[[noreturn]] void execScript(char* const* argv) {
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv, environ);
    writeErrno(errno);
    ::_exit(127);
}

// The program has gone, or the supervisor has: the whole group goes, and the run's output file
// with it.
[[noreturn]] void endGroup(const char* outputPath) {
    ::unlink(outputPath);
    ::kill(0, SIGKILL);
    ::_exit(137);
}

void noteSignal(int) {}

[[noreturn]] void guard(pid_t supervisor, int programFd, const char* outputPath) {
    ::close(launchErrorFd);
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    struct sigaction note {};
    note.sa_handler = noteSignal;
    ::sigaction(parentGoneSignal, &note, nullptr);
    ::prctl(PR_SET_PDEATHSIG, parentGoneSignal);
    sigset_t waiting;
    sigfillset(&waiting);
    sigdelset(&waiting, parentGoneSignal);
    for (;;) {
        if (::getppid() != supervisor) endGroup(outputPath);
        pollfd program{programFd, POLLIN, 0};
        // Everything but the supervisor's end stays blocked, outside the wait too.
        if (::ppoll(&program, programFd >= 0 ? 1 : 0, nullptr, &waiting) > 0) endGroup(outputPath);
    }
}

// Passes the script's end on as ours, so the runner reads it as the script's.
[[noreturn]] void endAsScript(int status) {
    if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
    const int ended = WTERMSIG(status);
    // A script that crashed may dump its core; we do not.
    rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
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

[[noreturn]] void supervise(char* const* scriptArgv, pid_t parent, const char* outputPath) {
    // SIGCHLD ignored (inherited that way) would reap the script unseen and never wake us.
    struct sigaction childDefault {};
    childDefault.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &childDefault, nullptr);
    sigset_t watched;
    sigemptyset(&watched);
    for (int sig : {SIGCHLD, parentGoneSignal, SIGTERM, SIGINT, SIGHUP, SIGQUIT})
        sigaddset(&watched, sig);
    ::sigprocmask(SIG_SETMASK, &watched, nullptr);
    ::prctl(PR_SET_PDEATHSIG, parentGoneSignal);
    if (::getppid() != parent) endGroup(outputPath);
    // Nothing else of the program's (sockets, locks, pipes) stays open here or in the script.
    ::syscall(SYS_close_range, launchErrorFd + 1, ~0U, 0);
    // Opened while the program is still our parent, so it is the program's. Without pidfds (an
    // old kernel) the guard watches the supervisor only.
    const int programFd = static_cast<int>(::syscall(SYS_pidfd_open, parent, 0));
    if (::getppid() != parent) endGroup(outputPath);

    const pid_t self = ::getpid();
    pid_t guardPid = ::fork();
    if (guardPid == 0) guard(self, programFd, outputPath);
    if (guardPid < 0) {
        writeErrno(errno);
        ::_exit(127);
    }
    if (programFd >= 0) ::close(programFd);
    pid_t script = ::fork();
    if (script == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != self) ::_exit(137);
        execScript(scriptArgv);
    }
    if (script < 0) {
        writeErrno(errno);
        ::kill(guardPid, SIGKILL);
        ::_exit(127);
    }
    ::close(launchErrorFd);
    for (;;) {
        siginfo_t info{};
        int sig = ::sigwaitinfo(&watched, &info);
        if (sig == parentGoneSignal && ::getppid() != parent) endGroup(outputPath);
        if (sig != SIGCHLD) continue;  // the group's signals reach the script itself
        int status = 0;
        pid_t ended;
        while ((ended = ::waitpid(-1, &status, WNOHANG)) > 0) {
            // A guard killed by someone else is not replaced: the supervisor still watches.
            if (ended == guardPid) guardPid = -1;
            if (ended != script) continue;
            // The script ended on its own: what it leaves in the group stays.
            if (guardPid > 0) {
                ::kill(guardPid, SIGKILL);
                while (::waitpid(guardPid, nullptr, 0) < 0 && errno == EINTR) {
                }
            }
            endAsScript(status);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    namespace sv = nimbrel::supervisor;
    if (argc < 7) return 127;
    ::fcntl(launchErrorFd, F_SETFD, FD_CLOEXEC);
    unsigned long long parent = 0;
    if (!readNumber(argv[2], parent)) return 127;
    unsigned long long soft = 0;
    unsigned long long hard = 0;
    if (std::strcmp(argv[4], "-") != 0 && readNumber(argv[4], soft) && readNumber(argv[5], hard)) {
        // Before the script exists, so that nothing it starts sees our limit.
        rlimit limit{static_cast<rlim_t>(soft), static_cast<rlim_t>(hard)};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            writeErrno(errno);
            return 127;
        }
    }
    char* const* scriptArgv = argv + 6;
    if (std::strcmp(argv[1], sv::execMode) == 0) execScript(scriptArgv);
    if (std::strcmp(argv[1], sv::endsWithParentMode) != 0) return 127;
    supervise(scriptArgv, static_cast<pid_t>(parent), argv[3]);
}
