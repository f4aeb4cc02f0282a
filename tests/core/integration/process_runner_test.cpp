#include "core/process_runner.hpp"

#include <dirent.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstddef>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "tests/support/test_processes.hpp"
#include "tests/support/test_support.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using test::isReaped;
using test::isRunning;
using test::parentOf;
using test::readPid;
using test::secondsSince;
using test::waitUntil;

constexpr ChildScope kScopes[] = {ChildScope::group, ChildScope::endsWithUs,
                                  ChildScope::ownSession};

// ---- A program that runs scripts and then dies ----
//
// This test binary started with NB_TEST_RUN_SCRIPT set runs that script NB_TEST_RUN_COUNT times
// at once (1 when unset), run i with the argument NB_TEST_RUN_ARG/i, in the scope NB_TEST_RUN_SCOPE
// names, as a program of ours would, and exits before any test runs once they have all ended.
// The tests kill it while the scripts run.
[[maybe_unused]] const bool runnerMode = [] {
    const char* script = std::getenv("NB_TEST_RUN_SCRIPT");
    if (!script) return false;
    auto scope = static_cast<ChildScope>(std::atoi(std::getenv("NB_TEST_RUN_SCOPE")));
    const char* count = std::getenv("NB_TEST_RUN_COUNT");
    const std::string marks = std::getenv("NB_TEST_RUN_ARG");
    std::vector<std::jthread> runs;
    for (int i = 0; i < (count ? std::atoi(count) : 1); ++i) {
        const std::string arg = count ? marks + "/" + std::to_string(i) : marks;
        runs.emplace_back(
            [=] { ProcessRunner::run(script, {arg}, std::nullopt, 60s, {}, scope); });
    }
    runs.clear();
    ::_exit(0);
}();

// Started with NB_TEST_STOPPED_RUN set (a script), this test binary runs it with the argument
// NB_TEST_RUN_ARG and a stop already requested, prints the output and exits with 0 when it then
// has no child process at all (running or ended), else 1.
[[maybe_unused]] const bool stoppedRunMode = [] {
    const char* script = std::getenv("NB_TEST_STOPPED_RUN");
    if (!script) return false;
    std::stop_source stop;
    stop.request_stop();
    auto result = ProcessRunner::run(script, {std::getenv("NB_TEST_RUN_ARG")}, std::nullopt, 10s,
                                     stop.get_token());
    std::printf("%s", result.output.c_str());
    std::fflush(stdout);
    siginfo_t info{};
    const bool noChild = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 &&
                         errno == ECHILD;
    ::_exit(result.status || !noChild ? 1 : 0);
}();

// Makes changing another process's limits fail from now on, in this process and its children:
// a child whose limit is lowered only after it started (a prlimit) keeps the raised one, as one
// that forks at once does when the program that started it is slow to get to the prlimit.
void forbidChangingOtherProcessesLimits() {
    constexpr std::uint32_t pidOffset =
        offsetof(seccomp_data, args[0]) + (__BYTE_ORDER == __LITTLE_ENDIAN ? 0 : 4);
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_prlimit64, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, pidOffset),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        ::_exit(4);
}

// ---- A program that starts the way a careless parent may leave it ----
//
// Started with NB_TEST_STARTED_RUN set (a report file), this test binary starts with SIGCHLD
// ignored and a descriptor soft limit of 256, sets itself up as the application and the helper
// do, cannot change its children's limits once they run, then runs NB_TEST_STARTED_SCRIPT in the scope NB_TEST_RUN_SCOPE with a 20 s limit and writes
// "<seconds> <status or -> <output>" to the report.
[[maybe_unused]] const bool startedRunMode = [] {
    const char* report = std::getenv("NB_TEST_STARTED_RUN");
    if (!report) return false;
    ::signal(SIGCHLD, SIG_IGN);
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::min<rlim_t>(256, files.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &files);
    ProcessRunner::prepareProgram();
    forbidChangingOtherProcessesLimits();
    auto scope = static_cast<ChildScope>(std::atoi(std::getenv("NB_TEST_RUN_SCOPE")));
    auto start = std::chrono::steady_clock::now();
    auto result =
        ProcessRunner::run(std::getenv("NB_TEST_STARTED_SCRIPT"), {}, std::nullopt, 20s, {}, scope);
    std::ofstream(report) << test::secondsSince(start) << " "
                          << (result.status ? std::to_string(*result.status) : "-") << " "
                          << result.output;
    ::_exit(0);
}();

class ProcessRunnerTest : public ::testing::Test {
protected:
    // Every run puts its output file here, so each test can check that none is left behind.
    test::TempDir tmp;
    test::ScopedEnv tmpdir{"TMPDIR", tmp.path()};
    test::TempDir work;

    void TearDown() override {
        std::vector<std::string> left;
        if (DIR* dir = ::opendir(tmp.path().c_str())) {
            while (auto* entry = ::readdir(dir)) {
                std::string name = entry->d_name;
                if (name != "." && name != "..") left.push_back(name);
            }
            ::closedir(dir);
        }
        EXPECT_TRUE(left.empty()) << "left in the temp folder: " << left.front();
    }

    std::string script(const std::string& name, const std::string& body) {
        auto path = work / name;
        test::writeScript(path, "#!/bin/bash\n" + body);
        return path;
    }
};

TEST_F(ProcessRunnerTest, ReportsStatusAndOutputOfTheProgramsOwnEnd) {
    struct Case {
        std::string what;
        std::string body;
        std::optional<std::int32_t> status;
        std::string output;
    };
    const std::string big(3 * 1024 * 1024, 'a');
    const std::vector<Case> cases = {
        {"both streams in order", "printf out1; printf err1 >&2; printf out2\n", 0, "out1err1out2"},
        {"own exit status", "echo failing\nexit 3\n", 3, "failing\n"},
        {"invalid utf-8", "printf 'a\\377b\\xe2\\x82'\n", 0,
         "a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD"},
        {"output larger than a pipe", "head -c 3145728 /dev/zero | tr '\\0' a\n", 0, big},
        {"killed by a signal", "printf partial\nkill -KILL $$\n", std::nullopt,
         "partial\n(prog killed by signal 9)"},
        {"terminated by someone else", "kill -TERM $$\n", std::nullopt,
         "\n(prog killed by signal 15)"},
    };
    // Under the supervisor of a run that ends with us, the script's end reads as its own.
    for (auto scope : kScopes) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what + " in scope " + std::to_string(static_cast<int>(scope)));
            auto result =
                ProcessRunner::run(script("prog", c.body), {}, std::nullopt, 10s, {}, scope);
            EXPECT_EQ(result.status, c.status);
            EXPECT_EQ(result.output, c.output);
        }
    }
}

TEST_F(ProcessRunnerTest, PassesArgumentsAndChosenEnvironment) {
    auto prog = script("env-echo", "printf '%s|' \"$@\" \"$NB_PARENT\" \"$NB_ONLY\"\n");
    test::ScopedEnv parent("NB_PARENT", "inherited");

    auto inherited = ProcessRunner::run(prog, {"a b", "c"}, std::nullopt, 10s);
    EXPECT_EQ(inherited.output, "a b|c|inherited||");

    auto replaced = ProcessRunner::run(prog, {}, Environment{{"NB_ONLY", "mine"}}, 10s);
    EXPECT_EQ(replaced.output, "|mine|");

    auto fixedPath =
        ProcessRunner::run("/bin/bash", {"-c", "printf %s \"$PATH\""}, processEnvironment(), 10s);
    EXPECT_EQ(fixedPath.output, kScriptSearchPath);
}

TEST_F(ProcessRunnerTest, ExplainsWhyNothingRan) {
    test::writeFile(work / "not-executable", "#!/bin/sh\n", 0644);
    for (auto scope : kScopes) {
        SCOPED_TRACE(static_cast<int>(scope));
        auto missing =
            ProcessRunner::run(work / "no-such-program", {}, std::nullopt, 10s, {}, scope);
        EXPECT_EQ(missing.status, std::nullopt);
        EXPECT_EQ(missing.output, "\n(couldn't launch no-such-program: No such file or directory)");

        auto denied = ProcessRunner::run(work / "not-executable", {}, std::nullopt, 10s, {}, scope);
        EXPECT_EQ(denied.output, "\n(couldn't launch not-executable: Permission denied)");
    }

    test::ScopedEnv noTmp("TMPDIR", work / "missing-folder");
    auto noFile = ProcessRunner::run("/bin/true", {}, std::nullopt, 10s);
    EXPECT_EQ(noFile.status, std::nullopt);
    EXPECT_EQ(noFile.output, "couldn't create a temp file for /bin/true's output");
}

TEST_F(ProcessRunnerTest, TimeOutReturnsAtTheLimitWithWhatWasWritten) {
    struct Case {
        Clock::Duration timeout;
        std::string seconds;
    };
    for (const auto& c : {Case{1s, "1"}, Case{500ms, "0"}}) {
        SCOPED_TRACE(c.seconds);
        auto start = std::chrono::steady_clock::now();
        auto result = ProcessRunner::run(script("sleeper", "echo started\nsleep 60\n"), {},
                                         std::nullopt, c.timeout);
        auto elapsed = secondsSince(start);
        EXPECT_GE(elapsed, toSeconds(c.timeout));
        EXPECT_LT(elapsed, 30.0);
        EXPECT_EQ(result.status, std::nullopt);
        EXPECT_EQ(result.output, "started\n\n(sleeper timed out after " + c.seconds + " s)");
    }
}

TEST_F(ProcessRunnerTest, StopBeforeStartRunsNothing) {
    // In a program of its own, which then has no child at all, running or ended.
    auto marker = work / "ran";
    auto prog = script("never", "touch \"$1\"\n");
    std::optional<test::Child> program;
    {
        test::ScopedEnv s("NB_TEST_STOPPED_RUN", prog);
        test::ScopedEnv a("NB_TEST_RUN_ARG", marker);
        program.emplace(std::vector<std::string>{"/proc/self/exe"}, "", work / "report");
    }
    ASSERT_TRUE(program->started());
    EXPECT_EQ(program->waitForExit(30s), 0) << test::readFile(work / "report");
    EXPECT_EQ(test::readFile(work / "report"), "\n(never cancelled)");
    EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

// Requests a stop once `readyFile` exists, from another thread, as a caller's cancel would.
std::jthread stopWhenReady(std::stop_source stop, std::string readyFile) {
    return std::jthread([stop, readyFile]() mutable {
        waitUntil([&] { return ::access(readyFile.c_str(), F_OK) == 0; });
        stop.request_stop();
    });
}

TEST_F(ProcessRunnerTest, StopDuringRunEndsTheWholeGroup) {
    // The background child ignores SIGTERM, so only the group's SIGKILL after the grace ends it.
    // It says it is ready only once its trap is set.
    auto prog = script("worker", R"(echo working
echo $$ > "$1/main.pid"
(trap '' TERM; echo $BASHPID > "$1/bg.tmp"; mv "$1/bg.tmp" "$1/bg.pid"; exec sleep 60) &
exec sleep 60
)");
    std::stop_source stop;
    auto canceller = stopWhenReady(stop, work / "bg.pid");
    auto start = std::chrono::steady_clock::now();
    auto result = ProcessRunner::run(prog, {work.path()}, std::nullopt, 60s, stop.get_token());
    // Not the limit; nor the grace: the background child is still running below.
    EXPECT_LT(secondsSince(start), 30.0);
    EXPECT_EQ(result.status, std::nullopt);
    EXPECT_EQ(result.output, "working\n\n(worker cancelled)");

    auto bg = readPid(work / "bg.pid");
    auto main = readPid(work / "main.pid");
    EXPECT_TRUE(isRunning(bg)) << "the background child should outlive the SIGTERM";
    auto grace = std::chrono::duration_cast<std::chrono::milliseconds>(ProcessRunner::killGrace);
    EXPECT_TRUE(waitUntil([&] { return !isRunning(bg); }, grace + 20s));
    EXPECT_TRUE(waitUntil([&] { return isReaped(main); }, grace + 20s));
}

TEST_F(ProcessRunnerTest, ProgramThatHandlesTheStopKeepsItsOwnStatus) {
    auto prog = script("graceful", R"(trap 'echo bye; exit 7' TERM
touch "$1/ready"
sleep 60 & wait
)");
    std::stop_source stop;
    auto canceller = stopWhenReady(stop, work / "ready");
    auto result = ProcessRunner::run(prog, {work.path()}, std::nullopt, 60s, stop.get_token());
    EXPECT_EQ(result.status, 7);
    EXPECT_EQ(result.output, "bye\n");
}

TEST_F(ProcessRunnerTest, ProgramIgnoringTermIsKilledAfterTheGraceAndReaped) {
    auto prog = script("stubborn", R"(trap '' TERM
echo $$ > "$1/main.pid"
sleep 60 & echo $! > "$1/child.pid"
wait
)");
    auto start = std::chrono::steady_clock::now();
    // Started from a thread that ends as soon as the run returns: the end of the thread that
    // started a child is not the end of the program, and the grace goes on.
    ProcessResult result;
    std::thread([&] { result = ProcessRunner::run(prog, {work.path()}, std::nullopt, 1s); }).join();
    // Back at the limit, not after the grace: the program is still running below.
    EXPECT_LT(secondsSince(start), 1.0 + toSeconds(ProcessRunner::killGrace));
    EXPECT_EQ(result.status, std::nullopt);
    EXPECT_EQ(result.output, "\n(stubborn timed out after 1 s)");

    auto main = readPid(work / "main.pid");
    auto child = readPid(work / "child.pid");
    EXPECT_TRUE(isRunning(main)) << "SIGTERM alone should not end it";
    auto grace = std::chrono::duration_cast<std::chrono::milliseconds>(ProcessRunner::killGrace);
    EXPECT_TRUE(waitUntil([&] { return isReaped(main); }, grace + 20s));
    EXPECT_GE(secondsSince(start), 1.0 + toSeconds(ProcessRunner::killGrace) - 0.5);
    EXPECT_TRUE(waitUntil([&] { return !isRunning(child); }, 30s));
}

// The script's output files in the temp folder.
std::vector<std::string> outputFiles(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (auto* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name.starts_with("nimbrelstorage-")) names.push_back(name);
        }
        ::closedir(dir);
    }
    return names;
}

// Starts this test binary as a program that runs `script` `count` times at once in `scope` with
// the argument marks/i (see runnerMode).
std::unique_ptr<test::Child> startRunner(const std::string& script, ChildScope scope,
                                         const test::TempDir& marks, int count) {
    for (int i = 0; i < count; ++i) std::filesystem::create_directory(marks / std::to_string(i));
    test::ScopedEnv s("NB_TEST_RUN_SCRIPT", script);
    test::ScopedEnv a("NB_TEST_RUN_ARG", marks.path());
    test::ScopedEnv n("NB_TEST_RUN_COUNT", std::to_string(count));
    test::ScopedEnv k("NB_TEST_RUN_SCOPE", std::to_string(static_cast<int>(scope)));
    return std::make_unique<test::Child>(std::vector<std::string>{"/proc/self/exe"});
}

// The script and a child of its own, which ignores the hang-up the kernel sends a group left
// without its parent; both say they run only once in place, then wait for "go" and mark "went".
constexpr const char* kLongScript = R"(echo $$ > "$1/script.tmp"; mv "$1/script.tmp" "$1/script.pid"
(trap '' HUP; echo $BASHPID > "$1/bg.tmp"; mv "$1/bg.tmp" "$1/bg.pid"
 while [ ! -e "$1/go" ]; do sleep 0.05; done; touch "$1/bg-went") &
while [ ! -e "$1/go" ]; do sleep 0.05; done
touch "$1/went"
wait
)";

TEST_F(ProcessRunnerTest, ScriptsThatEndWithUsDieWithTheProgramOthersLiveOn) {
    const auto prog = script("long", kLongScript);
    struct Case {
        ChildScope scope;
        bool survives;
        bool ownSession;
    };
    for (const auto& c : {Case{ChildScope::endsWithUs, false, false},
                          Case{ChildScope::group, true, false},
                          Case{ChildScope::ownSession, true, true}}) {
        SCOPED_TRACE(static_cast<int>(c.scope));
        test::TempDir marks;
        auto program = startRunner(prog, c.scope, marks, 1);
        ASSERT_TRUE(program->started());
        const auto run = marks / "0";
        auto scriptPid = readPid(run + "/script.pid");
        auto bg = readPid(run + "/bg.pid");
        const pid_t group = ::getpgid(scriptPid);
        EXPECT_EQ(::getsid(scriptPid) == group, c.ownSession);
        ASSERT_EQ(outputFiles(tmp.path()).size(), 1u);

        ::kill(program->pid(), SIGKILL);
        EXPECT_EQ(program->waitForExit(30s), 128 + SIGKILL);
        if (c.survives) {
            // Both go on after the program's end: they see "go" and mark it.
            test::writeFile(run + "/go", "");
            EXPECT_TRUE(waitUntil([&] {
                return ::access((run + "/went").c_str(), F_OK) == 0 &&
                       ::access((run + "/bg-went").c_str(), F_OK) == 0;
            }));
            EXPECT_TRUE(waitUntil([&] { return !isRunning(bg) && !isRunning(scriptPid); }, 30s));
            // Left behind by the killed program, then removed as a dead run's.
            EXPECT_EQ(outputFiles(tmp.path()).size(), 1u);
            EXPECT_EQ(ProcessRunner::removeStaleOutputFiles(), 1);
        } else {
            EXPECT_TRUE(waitUntil([&] { return !isRunning(bg) && !isRunning(scriptPid); }, 30s));
            EXPECT_TRUE(outputFiles(tmp.path()).empty());
        }
    }
}

TEST_F(ProcessRunnerTest, ScriptsEndWithTheProgramWhateverHappenedToTheirSupervisorsFirst) {
    // Each program runs three scripts at once; what is done to their supervisors (the leaders
    // of their groups) happens right before the program is killed, with no pause between.
    const auto prog = script("long", kLongScript);
    enum class Fault { none, twoKilled, stopped };
    for (auto fault : {Fault::none, Fault::twoKilled, Fault::stopped}) {
        SCOPED_TRACE(static_cast<int>(fault));
        constexpr int runs = 3;
        test::TempDir marks;
        auto program = startRunner(prog, ChildScope::endsWithUs, marks, runs);
        ASSERT_TRUE(program->started());
        std::vector<pid_t> scripts, bgs, supervisors;
        for (int i = 0; i < runs; ++i) {
            scripts.push_back(readPid(marks / (std::to_string(i) + "/script.pid")));
            bgs.push_back(readPid(marks / (std::to_string(i) + "/bg.pid")));
            supervisors.push_back(::getpgid(scripts.back()));
            ASSERT_EQ(parentOf(scripts.back()), supervisors.back());
            ASSERT_EQ(parentOf(supervisors.back()), program->pid());
        }
        switch (fault) {
            case Fault::none:
                break;
            case Fault::twoKilled:
                ::kill(supervisors[0], SIGKILL);
                ::kill(supervisors[1], SIGKILL);
                break;
            case Fault::stopped:
                ::kill(supervisors[0], SIGSTOP);
                break;
        }
        ::kill(program->pid(), SIGKILL);
        EXPECT_EQ(program->waitForExit(30s), 128 + SIGKILL);

        for (int i = 0; i < runs; ++i) {
            SCOPED_TRACE(i);
            EXPECT_TRUE(waitUntil([&] {
                return !isRunning(scripts[i]) && !isRunning(bgs[i]) &&
                       !isRunning(supervisors[i]);
            }, 5s)) << "left running";
        }
        EXPECT_TRUE(outputFiles(tmp.path()).empty());
        for (int i = 0; i < runs; ++i) {
            if (isRunning(bgs[i])) ::kill(bgs[i], SIGKILL);
            if (isRunning(scripts[i])) ::kill(scripts[i], SIGKILL);
            if (isRunning(supervisors[i])) ::kill(-supervisors[i], SIGKILL);
        }
    }
}

TEST_F(ProcessRunnerTest, ProgramStartedWithChildSignalIgnoredHearsItsScriptsEndPromptly) {
    // Its scripts also get back the descriptor limit the program started with, not the raised
    // one.
    auto prog = script("quick", "ulimit -Sn\n");
    for (auto scope : kScopes) {
        SCOPED_TRACE(static_cast<int>(scope));
        test::TempDir marks;
        std::optional<test::Child> program;
        {
            test::ScopedEnv r("NB_TEST_STARTED_RUN", marks / "report");
            test::ScopedEnv s("NB_TEST_STARTED_SCRIPT", prog);
            test::ScopedEnv k("NB_TEST_RUN_SCOPE", std::to_string(static_cast<int>(scope)));
            program.emplace(std::vector<std::string>{"/proc/self/exe"});
        }
        ASSERT_TRUE(program->started());
        ASSERT_EQ(program->waitForExit(30s), 0);
        std::ifstream in(marks / "report");
        double seconds = 0;
        std::string status;
        std::string output;
        in >> seconds >> status >> output;
        EXPECT_LT(seconds, 5.0);
        EXPECT_EQ(status, "0");
        EXPECT_EQ(output, "256");
    }
}

TEST_F(ProcessRunnerTest, KilledSupervisorTakesTheScriptAndItsChildrenWithIt) {
    auto prog = script("held", R"(echo $$ > "$1/script.tmp"; mv "$1/script.tmp" "$1/script.pid"
sleep 60 & echo $! > "$1/bg.tmp"; mv "$1/bg.tmp" "$1/bg.pid"
wait
)");
    std::optional<ProcessResult> result;
    std::jthread run([&] {
        result =
            ProcessRunner::run(prog, {work.path()}, std::nullopt, 60s, {}, ChildScope::endsWithUs);
    });
    const pid_t scriptPid = readPid(work / "script.pid");
    const pid_t bg = readPid(work / "bg.pid");
    // The supervisor leads the script's group.
    const pid_t supervisor = ::getpgid(scriptPid);
    ASSERT_GT(supervisor, 0);
    ASSERT_NE(supervisor, scriptPid);
    ::kill(supervisor, SIGKILL);
    EXPECT_TRUE(waitUntil([&] { return !isRunning(scriptPid) && !isRunning(bg); }, 30s))
        << "the script outlived its supervisor";
    run.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, std::nullopt);
    if (isRunning(bg)) ::kill(bg, SIGKILL);
    if (isRunning(scriptPid)) ::kill(scriptPid, SIGKILL);
}

TEST_F(ProcessRunnerTest, StaleOutputFilesGoLiveOnesStay) {
    // A live run holds its file; a file of a dead run does not; other names, links and FIFOs of
    // the same pattern are never touched.
    const std::string uuidLike = "01234567-89AB-CDEF-0123-456789ABCDEF";
    test::writeFile(tmp / ("nimbrelstorage-" + uuidLike + ".out"), "dead run's output", 0600);
    test::writeFile(tmp / "nimbrelstorage-short.out", "", 0600);
    const std::string fifo = "nimbrelstorage-11111111-2222-3333-4444-555555555555.out";
    ASSERT_EQ(::mkfifo((tmp / fifo).c_str(), 0600), 0);
    const std::string link = "nimbrelstorage-66666666-2222-3333-4444-555555555555.out";
    test::writeFile(work / "target", "not ours to delete", 0600);
    ASSERT_EQ(::symlink((work / "target").c_str(), (tmp / link).c_str()), 0);

    auto prog =
        script("live", "touch \"$1/ready\"\nwhile [ ! -e \"$1/go\" ]; do sleep 0.05; done\n");
    std::jthread live([&] { ProcessRunner::run(prog, {work.path()}, std::nullopt, 30s); });
    ASSERT_TRUE(waitUntil([&] { return ::access((work / "ready").c_str(), F_OK) == 0; }));
    EXPECT_EQ(outputFiles(tmp.path()).size(), 5u);

    EXPECT_EQ(ProcessRunner::removeStaleOutputFiles(), 1);
    auto left = outputFiles(tmp.path());
    EXPECT_EQ(left.size(), 4u);
    EXPECT_EQ(std::count(left.begin(), left.end(), "nimbrelstorage-" + uuidLike + ".out"), 0);
    EXPECT_EQ(test::readFile(work / "target"), "not ours to delete");

    test::writeFile(work / "go", "");
    live.join();
    EXPECT_EQ(outputFiles(tmp.path()).size(), 3u);
    for (const auto& name : {std::string("nimbrelstorage-short.out"), fifo, link})
        ::unlink((tmp / name).c_str());
}

}  // namespace
}  // namespace nimbrel
