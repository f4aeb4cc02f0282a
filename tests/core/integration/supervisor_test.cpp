// How a run that ends with us (ChildScope::endsWithUs) loses its whole process group when the
// program that started it, or the supervisor that leads the group, ends some other way than the
// script's own end. Each case is one that only one of the supervisor's ways of ending the group
// covers (see core/supervisor/supervisor_main.cpp).

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <memory>

#include "core/process_runner.hpp"
#include "tests/support/test_processes.hpp"
#include "tests/support/test_support.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using test::childrenOf;
using test::isRunning;
using test::readPid;
using test::waitUntil;

// From now on pidfd_open fails with ENOSYS, in this process and in everything it starts, as on a
// kernel without pidfds or under a sandbox whose system-call filter refuses the call.
void refusePidfds() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pidfd_open, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        ::_exit(4);
}

// Started with NB_TEST_SUPERVISED_SCRIPT set, this test binary is a program of ours that runs
// that script with the argument NB_TEST_SUPERVISED_ARG in ChildScope::endsWithUs, and exits with
// 0 once the run has returned; with NB_TEST_NO_PIDFD set it runs without pidfds.
[[maybe_unused]] const bool supervisedRunMode = [] {
    const char* script = std::getenv("NB_TEST_SUPERVISED_SCRIPT");
    if (!script) return false;
    if (std::getenv("NB_TEST_NO_PIDFD")) refusePidfds();
    ProcessRunner::run(script, {std::getenv("NB_TEST_SUPERVISED_ARG")}, std::nullopt, 120s, {},
                       ChildScope::endsWithUs);
    ::_exit(0);
}();

// The script, and a child of its own that outlives the script's end and ignores the hang-up the
// kernel sends a group left without its parent.
constexpr const char* kScript = R"(#!/bin/bash
(trap '' HUP; exec sleep 300) & echo $! > "$1/bg.tmp"; mv "$1/bg.tmp" "$1/bg.pid"
echo $$ > "$1/script.tmp"; mv "$1/script.tmp" "$1/script.pid"
wait
)";

// Ours while it lives: the processes that lose their parent while it does are handed to this
// process, not to init, and must be reaped here.
class AdoptingOrphans {
public:
    AdoptingOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~AdoptingOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    AdoptingOrphans(const AdoptingOrphans&) = delete;
    AdoptingOrphans& operator=(const AdoptingOrphans&) = delete;
};

enum class Fault {
    // The program is killed and no pidfd can be opened: the guard cannot watch the program, and
    // the supervisor's parent-death signal ends the group.
    programKilledWithoutPidfds,
    // The guard and then the supervisor are killed (as by a kill of every process of the
    // supervisor's name) while the program lives: the runner in the program ends the group.
    guardAndSupervisorKilled,
    // The program is stopped (a terminal's job control stops its group only) and the supervisor
    // is killed: the runner cannot act until the program goes on; the guard ends the group.
    supervisorKilledWhileProgramStopped,
    // The supervisor is stopped and the program killed, and a process of the same session adopts
    // the supervisor (a subreaper, the init of a pid namespace), so the group is not left
    // orphaned and the kernel sends it no hang-up and no continue: the guard ends the group.
    programKilledWhileSupervisorStopped,
};

class SupervisorTest : public ::testing::TestWithParam<Fault> {
protected:
    test::TempDir tmp;
    test::ScopedEnv tmpdir{"TMPDIR", tmp.path()};
    test::TempDir work;

    std::unique_ptr<test::Child> startProgram(bool withPidfds) {
        const auto script = work / "script";
        test::writeScript(script, kScript);
        test::ScopedEnv s("NB_TEST_SUPERVISED_SCRIPT", script);
        test::ScopedEnv a("NB_TEST_SUPERVISED_ARG", work.path());
        test::ScopedEnv p("NB_TEST_NO_PIDFD", withPidfds ? std::nullopt
                                                         : std::optional<std::string>("1"));
        return std::make_unique<test::Child>(std::vector<std::string>{"/proc/self/exe"});
    }

    bool outputFileLeft() const {
        return !std::filesystem::is_empty(tmp.path());
    }
};

TEST_P(SupervisorTest, RunEndsWithItsWholeGroup) {
    const Fault fault = GetParam();
    std::optional<AdoptingOrphans> adopting;
    if (fault == Fault::programKilledWhileSupervisorStopped) adopting.emplace();
    auto program = startProgram(fault != Fault::programKilledWithoutPidfds);
    ASSERT_TRUE(program->started());

    const pid_t script = readPid(work / "script.pid");
    const pid_t bg = readPid(work / "bg.pid");
    const pid_t supervisor = ::getpgid(script);
    ASSERT_EQ(test::parentOf(script), supervisor);
    ASSERT_EQ(test::parentOf(supervisor), program->pid());
    auto others = childrenOf(supervisor);
    std::erase(others, script);
    ASSERT_EQ(others.size(), 1u) << "the supervisor has one child beside the script";
    const pid_t guard = others.front();
    ASSERT_EQ(::getpgid(guard), supervisor);
    const pid_t group[] = {supervisor, guard, script, bg};

    // Whether the program itself sees its run return.
    bool programOutlivesTheRun = true;
    switch (fault) {
        case Fault::programKilledWithoutPidfds:
            ::kill(program->pid(), SIGKILL);
            programOutlivesTheRun = false;
            break;
        case Fault::guardAndSupervisorKilled:
            ::kill(guard, SIGKILL);
            // Reaped by the supervisor, which goes on without it.
            ASSERT_TRUE(waitUntil([&] { return test::isReaped(guard); }));
            ::kill(supervisor, SIGKILL);
            break;
        case Fault::supervisorKilledWhileProgramStopped:
            ::kill(program->pid(), SIGSTOP);
            ASSERT_TRUE(waitUntil([&] { return test::isStopped(program->pid()); }));
            ::kill(supervisor, SIGKILL);
            break;
        case Fault::programKilledWhileSupervisorStopped:
            ::kill(supervisor, SIGSTOP);
            ASSERT_TRUE(waitUntil([&] { return test::isStopped(supervisor); }));
            ::kill(program->pid(), SIGKILL);
            programOutlivesTheRun = false;
            break;
    }

    EXPECT_TRUE(waitUntil([&] {
        return std::none_of(std::begin(group), std::end(group), isRunning);
    })) << "left running";

    if (fault == Fault::supervisorKilledWhileProgramStopped) ::kill(program->pid(), SIGCONT);
    EXPECT_EQ(program->waitForExit(30s), programOutlivesTheRun ? 0 : 128 + SIGKILL);
    EXPECT_FALSE(outputFileLeft());

    for (pid_t pid : group)
        if (isRunning(pid)) ::kill(pid, SIGKILL);
    if (adopting) {
        // What lost its parent while the group ended was handed to us (the script may reap its
        // child first): all of it is reaped.
        for (pid_t pid : group) {
            EXPECT_TRUE(waitUntil([&] {
                return ::waitpid(pid, nullptr, WNOHANG) == pid || test::isReaped(pid);
            })) << pid << " left unreaped";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, SupervisorTest,
                         ::testing::Values(Fault::programKilledWithoutPidfds,
                                           Fault::guardAndSupervisorKilled,
                                           Fault::supervisorKilledWhileProgramStopped,
                                           Fault::programKilledWhileSupervisorStopped),
                         [](const ::testing::TestParamInfo<Fault>& info) {
                             switch (info.param) {
                                 case Fault::programKilledWithoutPidfds:
                                     return "ProgramKilledWithoutPidfds";
                                 case Fault::guardAndSupervisorKilled:
                                     return "GuardAndSupervisorKilled";
                                 case Fault::supervisorKilledWhileProgramStopped:
                                     return "SupervisorKilledWhileProgramStopped";
                                 case Fault::programKilledWhileSupervisorStopped:
                                     return "ProgramKilledWhileSupervisorStopped";
                             }
                             return "";
                         });

}  // namespace
}  // namespace nimbrel
