#include "core/process_runner.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tests/support/test_processes.hpp"
#include "tests/support/test_support.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using test::isRunning;
using test::secondsSince;
using test::waitUntil;

// Whether a process is gone completely: exited and reaped.
bool isReaped(pid_t pid) {
    struct stat st {};
    return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0;
}

pid_t readPid(const std::string& path) {
    pid_t pid = 0;
    EXPECT_TRUE(waitUntil([&] {
        std::ifstream in(path);
        return static_cast<bool>(in >> pid);
    })) << "no pid in "
        << path;
    return pid;
}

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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = ProcessRunner::run(script("prog", c.body), {}, std::nullopt, 10s);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.output, c.output);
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
    auto missing = ProcessRunner::run(work / "no-such-program", {}, std::nullopt, 10s);
    EXPECT_EQ(missing.status, std::nullopt);
    EXPECT_EQ(missing.output, "\n(couldn't launch no-such-program: No such file or directory)");

    test::writeFile(work / "not-executable", "#!/bin/sh\n", 0644);
    auto denied = ProcessRunner::run(work / "not-executable", {}, std::nullopt, 10s);
    EXPECT_EQ(denied.output, "\n(couldn't launch not-executable: Permission denied)");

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
        auto result = ProcessRunner::run(script("sleeper", "echo started\nsleep 5\n"), {},
                                         std::nullopt, c.timeout);
        auto elapsed = secondsSince(start);
        EXPECT_GE(elapsed, toSeconds(c.timeout));
        EXPECT_LT(elapsed, toSeconds(c.timeout) + 0.5);
        EXPECT_EQ(result.status, std::nullopt);
        EXPECT_EQ(result.output, "started\n\n(sleeper timed out after " + c.seconds + " s)");
    }
}

TEST_F(ProcessRunnerTest, StopBeforeStartRunsNothing) {
    std::stop_source stop;
    stop.request_stop();
    auto marker = work / "ran";
    auto result = ProcessRunner::run(script("never", "touch \"$1\"\n"), {marker}, std::nullopt, 10s,
                                     stop.get_token());
    EXPECT_EQ(result.status, std::nullopt);
    EXPECT_EQ(result.output, "\n(never cancelled)");
    std::this_thread::sleep_for(100ms);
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
    EXPECT_LT(secondsSince(start), 3.0);
    EXPECT_EQ(result.status, std::nullopt);
    EXPECT_EQ(result.output, "working\n\n(worker cancelled)");

    auto bg = readPid(work / "bg.pid");
    auto main = readPid(work / "main.pid");
    EXPECT_TRUE(isRunning(bg)) << "the background child should outlive the SIGTERM";
    auto grace = std::chrono::duration_cast<std::chrono::milliseconds>(ProcessRunner::killGrace);
    EXPECT_TRUE(waitUntil([&] { return !isRunning(bg); }, grace + 3s));
    EXPECT_TRUE(waitUntil([&] { return isReaped(main); }, grace + 3s));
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
    auto result = ProcessRunner::run(prog, {work.path()}, std::nullopt, 1s);
    EXPECT_LT(secondsSince(start), 1.5);
    EXPECT_EQ(result.status, std::nullopt);
    EXPECT_EQ(result.output, "\n(stubborn timed out after 1 s)");

    auto main = readPid(work / "main.pid");
    auto child = readPid(work / "child.pid");
    EXPECT_TRUE(isRunning(main)) << "SIGTERM alone should not end it";
    auto grace = std::chrono::duration_cast<std::chrono::milliseconds>(ProcessRunner::killGrace);
    EXPECT_TRUE(waitUntil([&] { return isReaped(main); }, grace + 3s));
    EXPECT_GE(secondsSince(start), 1.0 + toSeconds(ProcessRunner::killGrace) - 0.5);
    EXPECT_TRUE(waitUntil([&] { return !isRunning(child); }, 3s));
}

}  // namespace
}  // namespace nimbrel
