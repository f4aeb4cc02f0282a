/*
 * Runs the built helper program in a throwaway bundle with fixture scripts and checks what reaches
 * its clients, its log and the process table. Each test starts the helper on a background thread,
 * then runs a copy of this binary as the client with one scenario; the client prints its answers,
 * said() turns them into a map and response() decodes them. Client, scripts and test are separate
 * processes, so they keep in step through marker files in the work folder. The log is written
 * apart from the replies, so several tests poll it instead of reading it once.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "core/helper_client.hpp"
#include "core/paths.hpp"
#include "core/process_runner.hpp"
#include "platform/unix_socket.hpp"
#include "tests/support/test_processes.hpp"
#include "tests/support/test_support.hpp"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- The application stand-in ----
//
// A copy of this test binary named "nimbrel-storage" in the temp bundle's bin/, started with
// NB_TEST_CLIENT set to a scenario, is the application the helper accepts. It talks to the
// helper with the real HelperClient or with bare frames, prints "@ <name> <payload>" for each
// answer and exits before any test runs. NB_TEST_WORK is the folder the fixture scripts mark.

void say(const std::string& name, const std::string& payload) {
    // The client leaves through _exit(), which does not flush stdio, so without the flush after
    // this line answers sent to a pipe would be lost.
    std::printf("@ %s %s\n", name.c_str(), payload.c_str());
    std::fflush(stdout);
}

// Encodes the decoded answer again so that it can cross to the test process as text. said() takes
// one line per answer, so a script's multi-line output has to stay escaped within that line.
std::string json(const HelperResponse& response) {
    return encodeHelperResponse(response);
}

// For client mode only: NB_TEST_WORK has to be set, as the fixture's runClient() does, because a
// std::string can't be built from a null getenv() result.
std::string work(const std::string& name) {
    return std::string(std::getenv("NB_TEST_WORK")) + "/" + name;
}

// Gives up after 20 s and returns false, so a script that never starts ends the scenario instead
// of hanging it.
bool waitForFile(const std::string& path) {
    return test::waitUntil([&] { return fs::exists(path); }, 20s);
}

// One connection, spoken in frames.
struct Raw {
    UnixSocket socket;
    // False when there is no socket path or when connecting fails. The path depends on the
    // environment, so client and test must both have XDG_RUNTIME_DIR pointing at the fixture's
    // runtime folder.
    bool open() {
        auto path = helperSocketPath();
        return path && UnixSocket::connect(*path, limit(), socket).ok();
    }
    // The deadline is counted from the moment of the call, so each connect, write and read gets 20
    // s of its own rather than sharing one budget.
    static IoLimit limit() { return {{}, std::chrono::steady_clock::now() + 20s}; }
    // The write's result is dropped; a scenario that cares about the outcome learns it from the
    // next read().
    void send(char type, const std::string& payload) { socket.writeFrame(type, payload, limit()); }
    // The next frame's payload, or "closed".
    std::string read() {
        // Every failed read gives "closed", so running into the 20 s limit looks the same as the
        // helper hanging up.
        Frame frame;
        auto r = socket.readFrame(frame, limit());
        return r.ok() ? frame.payload : std::string("closed");
    }
};

HelperRequest pinRequest(const std::string& id) {
    return {id, HelperCommand::pin, {}, NB_TEST_VOLUMES "/NimbrelDrive/Projects/site", {}, {}};
}

// The fixture script answers this with exit status 3, a value that neither success nor the
// helper's own refusals (64) produce, so a 3 shows that the script really ran. The bucket name is
// there to be searched for in the log later.
HelperRequest statusRequest(const std::string& id) {
    return {id,
            HelperCommand::status,
            {{"NB_FSKIT_MOUNT", NB_TEST_VOLUMES "/NimbrelDrive"}, {"NB_BUCKET", "my-bucket"}},
            {},
            {},
            {}};
}

// Shared by the "many" scenario, which sends this many requests, and its test, which expects as
// many answers and as many log lines.
constexpr int kManyRequests = 24;

HelperClient makeClient() {
    HelperClientConfiguration c;
    c.systemctlPath = std::string(NB_TEST_FIXTURES) + "/core/systemctl-stand-in.sh";
    return HelperClient(c);
}

// Returns the client's exit code: 0 when the scenario ran through, 1 for an unknown scenario, 2
// when a connection could not be opened, 3 when the pin did not start. The tests judge by the
// printed answers, so an early return shows up as missing names.
int runClient(const std::string& scenario) {
    if (scenario == "basics") {
        HelperClient client = makeClient();
        say("status", json(client.run(statusRequest("S-1"))));
        say("pids", json(client.run({"P-9", HelperCommand::pids, {}, {}, {}, {}})));
        // The last field is the time limit in seconds: with 1, the reply has no exit status and
        // its output ends in "(bash timed out after 1 s)".
        say("timeout",
            json(client.run(
                {"C-1", HelperCommand::check, {}, NB_TEST_VOLUMES "/NimbrelDrive/slow", {}, 1})));
        say("rejected",
            json(client.run({"M-9", HelperCommand::mount, {}, NB_TEST_VOLUMES "/NimbrelDrive/a", {}, {}})));
        Raw raw;
        if (!raw.open()) return 2;
        // Sent as a bare frame because HelperClient only takes a complete HelperRequest, and this
        // JSON has nothing but an id and a command.
        raw.send(helper_frame::run, R"({"id":"U-1","command":"fskit.status"})");
        say("undecodable", raw.read());
    } else if (scenario == "duplicate") {
        HelperClient client = makeClient();
        Raw pin;
        if (!pin.open()) return 2;
        pin.send(helper_frame::run, encodeHelperRequest(pinRequest("P-2")));
        // The id must be in use before it is sent again. Without this wait the status request
        // could arrive first, run normally and make the pin the duplicate.
        if (!waitForFile(work("pin-started"))) return 3;
        // A different command under the same id, on another connection: the refusal depends on the
        // id alone.
        say("duplicate", json(client.run(statusRequest("P-2"))));
        Raw other;
        if (!other.open()) return 2;
        other.send(helper_frame::cancel, "no-such-id");
        say("unknown-cancel", other.read());
        pin.send(helper_frame::cancel, "P-2");
        // Two frames come back on the pin's own connection, in this order: first the answer to the
        // cancel, "1" for a job that was found, then the reply to the run request itself.
        say("cancel", pin.read());
        say("cancelled", pin.read());
        say("reused", json(client.run(statusRequest("P-2"))));
    } else if (scenario == "close") {
        // A pin and a mount on one connection, then the connection goes.
        Raw raw;
        if (!raw.open()) return 2;
        raw.send(helper_frame::run, encodeHelperRequest(pinRequest("P-3")));
        raw.send(helper_frame::run,
                 encodeHelperRequest({"M-3", HelperCommand::mount, {}, {}, {}, {}}));
        // Both scripts must be running before the block ends and takes the connection with it;
        // otherwise the test could not tell a cancelled job from one that never started.
        bool started = waitForFile(work("pin-started")) && waitForFile(work("mount-started"));
        say("started", started ? "yes" : "no");
    } else if (scenario == "hold-pin") {
        // A pin whose connection stays open until the test releases it.
        Raw raw;
        if (!raw.open()) return 2;
        raw.send(helper_frame::run, encodeHelperRequest(pinRequest("P-4")));
        say("started", waitForFile(work("pin-started")) ? "yes" : "no");
        // The connection lives as long as this wait, since raw is destroyed at the end of the
        // block. The 60 s bound lets the client end even if the test never writes the file.
        test::waitUntil([] { return fs::exists(work("release-client")); }, 60s);
    } else if (scenario == "many") {
        // As many requests at once, each on a connection of its own.
        std::vector<std::string> answers(kManyRequests);
        {
            // The inner scope joins all the threads before the answers are counted. Each thread
            // writes only its own element of a vector that is not resized, so no lock is needed.
            std::vector<std::jthread> threads;
            for (int i = 0; i < kManyRequests; ++i)
                threads.emplace_back([&answers, i] {
                    Raw raw;
                    if (!raw.open()) return;
                    raw.send(helper_frame::run,
                             encodeHelperRequest(statusRequest("S-" + std::to_string(i))));
                    answers[i] = raw.read();
                });
        }
        int answered = 0;
        // A thread that could not connect leaves its answer empty and one that was cut off leaves
        // "closed"; neither counts unless it decodes to a reply with status 3.
        for (const auto& answer : answers)
            if (auto decoded = decodeHelperResponse(answer); decoded && decoded->status == 3)
                ++answered;
        say("answered", std::to_string(answered));
    } else if (scenario == "raw-status") {
        Raw raw;
        // Failing to connect is reported as an answer of its own, so the test can tell it from
        // "closed", where the connection was made but brought no reply.
        if (!raw.open()) {
            say("raw-status", "no connection");
            return 0;
        }
        raw.send(helper_frame::run, encodeHelperRequest(statusRequest("R-1")));
        say("raw-status", raw.read());
    } else {
        return 1;
    }
    return 0;
}

// Initializing this constant runs the client: it happens before main(), so the test runner never
// gets control, and the scenario's result becomes the exit code. Without NB_TEST_CLIENT it does
// nothing and the tests run as usual.
[[maybe_unused]] const bool clientMode = [] {
    if (const char* scenario = std::getenv("NB_TEST_CLIENT")) ::_exit(runClient(scenario));
    return false;
}();

// ---- Fixture ----

std::map<std::string, std::string> said(const std::string& output) {
    // Lines without the "@ " mark, such as other output of the client, are skipped. A name printed
    // twice keeps its last payload, and looking up a missing name with [] gives an empty string,
    // which then fails the comparison.
    std::map<std::string, std::string> lines;
    for (const auto& line : test::splitLines(output)) {
        if (!line.starts_with("@ ")) continue;
        auto space = line.find(' ', 2);
        // For "@ cancel 1" the second space is at index 8, so the name is the 6 characters from
        // index 2 and the payload is "1". A line with no second space gets an empty payload.
        lines[line.substr(2, space - 2)] = space == std::string::npos ? "" : line.substr(space + 1);
    }
    return lines;
}

// Undecodable data is recorded as a failure, but the test goes on with an empty response, so the
// remaining checks still report.
HelperResponse response(const std::string& data) {
    auto decoded = decodeHelperResponse(data);
    EXPECT_TRUE(decoded) << data;
    return decoded.value_or(HelperResponse{});
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

constexpr const char* kDrive = NB_TEST_VOLUMES "/NimbrelDrive";

class HelperAgentEndToEnd : public ::testing::Test {
protected:
    // googletest calls this even when SetUp() failed or skipped, so the flag keeps it from
    // unmounting something this test did not mount. The helper is still running here, as the
    // members are destroyed later; MNT_DETACH lets the unmount succeed while the drive is in use.
    void TearDown() override {
        if (mounted) ::umount2(kDrive, MNT_DETACH);
    }
    bool mounted = false;

    // Pins run only on a drive that is really mounted: a tmpfs stands for it.
    void SetUp() override {
        NB_REQUIRE_REALMOUNT();
        fs::create_directories(kDrive);
        ASSERT_EQ(::mount("nbdrive", kDrive, "tmpfs", 0, "mode=0755"), 0);
        mounted = true;
        const std::string built = std::string(NB_BUNDLE_DIR) + "/bin/nimbrel-storage-helper";
        ASSERT_TRUE(fs::exists(built)) << "build the nimbrel-storage-helper program first";
        ::chmod(root.path().c_str(), 0755);
        for (auto dir :
             {"bundle/bin", "bundle/Resources/scripts", "runtime", "work", "home", "systemctl"})
            fs::create_directories(root / dir);
        ::chmod((root / "runtime").c_str(), 0700);
        // Copies, not links: the helper finds its scripts, and the supervisor of its runs, from
        // its resolved executable.
        fs::copy_file(built, helperExe);
        fs::copy_file(std::string(NB_BUNDLE_DIR) + "/bin/" + kSupervisorProgramName,
                      root / (std::string("bundle/bin/") + kSupervisorProgramName));
        // /proc/self/exe leads to the running test binary whatever it is called. The copy's name
        // and place are what make it the application of this bundle.
        fs::copy_file("/proc/self/exe", clientExe);
        ::chmod(clientExe.c_str(), 0755);
        for (auto script : {"drive-mount-fskit.sh", "drive-pin.sh"})
            fs::copy_file(std::string(NB_TEST_FIXTURES) + "/helper/" + script,
                          root / "bundle/Resources/scripts/" + script);
        test::writeFile(root / "systemctl/state", "enabled\n");
    }

    // The helper's environment: ours minus the optional pass-through keys, plus a few that
    // must not reach a script.
    Environment helperEnvironment() {
        // The test compares the script's whole environment, so optional keys that happen to be set
        // on this machine must go. HOME and AWS_SECRET_ACCESS_KEY are set to show that the first
        // is replaced and the second is not passed on.
        Environment env = processEnvironment();
        for (auto key : {"LOGNAME", "LC_ALL", "LC_CTYPE", "NB_TEST_CLIENT"}) env.erase(key);
        env["XDG_RUNTIME_DIR"] = root / "runtime";
        env["NIMBREL_STORAGE_LOG_DIR"] = root / "log";
        env["TMPDIR"] = root / "work";
        env["HOME"] = root / "home";
        env["USER"] = "tester";
        env["LANG"] = "C.UTF-8";
        env["AWS_SECRET_ACCESS_KEY"] = "not-for-scripts";
        return env;
    }

    // ProcessRunner::run() returns only when the program ends, hence the thread, with copies of
    // everything it uses. Assigning to helper first stops and joins the thread of an earlier
    // start, and destroying it does the same.
    void startHelper(const std::string& program, std::vector<std::string> arguments = {}) {
        auto env = helperEnvironment();
        helper = std::jthread([program, arguments, env](std::stop_token stop) {
            ProcessRunner::run(program, arguments, env, 120s, stop);
        });
    }

    // Returns once the helper has logged its start. A log left from an earlier start would satisfy
    // the wait at once, so a test that starts the helper again this way must remove the log first.
    void startHelper() {
        startHelper(helperExe);
        ASSERT_TRUE(waitForLog("helper: started (pid ", true)) << "the helper did not start";
    }

    // With a wrapper, its first element becomes the program and the client the last argument:
    // {setpriv, "--reuid=65534"} runs setpriv with "--reuid=65534" and the client's path. The
    // client logs to its own folder, so its lines don't mix with the helper's.
    ProcessResult runClient(const std::string& scenario, std::vector<std::string> wrapper = {}) {
        Environment env = processEnvironment({{"NB_TEST_CLIENT", scenario},
                                              {"NB_TEST_WORK", root / "work"},
                                              {"NB_FAKE_SYSTEMCTL_DIR", root / "systemctl"},
                                              {"NIMBREL_STORAGE_LOG_DIR", root / "clientlog"},
                                              {"XDG_RUNTIME_DIR", root / "runtime"}});
        std::string program = clientExe;
        if (!wrapper.empty()) {
            program = wrapper.front();
            wrapper.erase(wrapper.begin());
            wrapper.push_back(clientExe);
        }
        return ProcessRunner::run(program, wrapper, env, 90s);
    }

    // The helper's log messages, time stamps dropped.
    std::vector<std::string> helperLog() const {
        // No file yet counts as an empty log, so callers can poll from before the helper's first
        // line.
        std::string path = root / "log/mount.log";
        if (!fs::exists(path)) return {};
        return test::logMessages(test::splitLines(test::readFile(path)));
    }

    // Reads the whole log again on each try, for up to 20 s. By default the message must equal the
    // line; prefix is for lines that end in something unknown beforehand, such as a pid.
    bool waitForLog(const std::string& message, bool prefix = false) const {
        return test::waitUntil(
            [&] {
                for (const auto& line : helperLog())
                    if (prefix ? line.starts_with(message) : line == message) return true;
                return false;
            },
            20s);
    }

    // Declared before the paths below, which are built from it, and so destroyed after all of
    // them.
    test::TempDir root;
    std::string helperExe = root / "bundle/bin/nimbrel-storage-helper";
    std::string clientExe = root / "bundle/bin/nimbrel-storage";
    std::string socketPath = root / "runtime/nimbrel-storage/helper.sock";
    // Lets a Raw opened in the test process itself find this helper's socket, as the clients do
    // through their own environment.
    test::ScopedEnv runtimeEnv{"XDG_RUNTIME_DIR", root / "runtime"};
    std::jthread helper;  // last: stopped (and the helper ended) before the folders go
};

TEST_F(HelperAgentEndToEnd, RunsScriptsAndAnswersWithStatusOutputAndRefusals) {
    startHelper();
    auto result = runClient("basics");
    auto lines = said(result.output);
    // One line for each answer of the scenario; fewer means that the client stopped early.
    ASSERT_EQ(lines.size(), 5u) << result.output;

    // The script saw exactly the pass-through keys the helper had, the request's keys and the
    // fixed PATH, with HOME the real home folder whatever the helper was given.
    std::vector<std::string> env = {
        "HOME=" + realHomeDirectory(),
        "LANG=C.UTF-8",
        "NB_BUCKET=my-bucket",
        "NB_FSKIT_MOUNT=" NB_TEST_VOLUMES "/NimbrelDrive",
        "PATH=/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
        "TMPDIR=" + root / "work",
        "USER=tester",
    };
    // The expected lines are sorted before being joined, because the whole output is compared as
    // one string.
    std::sort(env.begin(), env.end());
    std::string expectedOutput = "args: status\n";
    for (const auto& line : env) expectedOutput += line + "\n";
    EXPECT_EQ(response(lines["status"]), (HelperResponse{3, expectedOutput}));

    auto pids = response(lines["pids"]);
    EXPECT_EQ(pids.status, 0);
    EXPECT_TRUE(pids.output.starts_with("(4464 bytes of earlier output dropped)\nxxx"))
        << pids.output.substr(0, 80);
    EXPECT_TRUE(pids.output.ends_with("\nlast line"));
    // The last 65536 bytes are kept and the rest is only counted: 4464 dropped and 65536 kept make
    // the 70000 bytes the script printed. The note about the dropped part comes on top of the
    // limit.
    EXPECT_EQ(pids.output.size(),
              std::string("(4464 bytes of earlier output dropped)\n").size() + 65536);

    auto timedOut = response(lines["timeout"]);
    EXPECT_EQ(timedOut.status, std::nullopt);
    EXPECT_TRUE(timedOut.output.ends_with("(bash timed out after 1 s)")) << timedOut.output;

    EXPECT_EQ(response(lines["rejected"]),
              (HelperResponse{64,
                              "the helper rejected fskit.mount: path isn't accepted for this "
                              "command"}));
    EXPECT_EQ(response(lines["undecodable"]),
              (HelperResponse{64, "the helper couldn't decode the request"}));

    // A job that ended without an exit status is logged as "exit=none", and env= lists only the
    // names of the request's variables. The loop at the end checks that the bucket's value never
    // got in.
    auto log = helperLog();
    for (const std::string line : {
             R"(helper: fskit.status id=S-1 env=["NB_BUCKET", "NB_FSKIT_MOUNT"])",
             "helper: fskit.status id=S-1 exit=3",
             "helper: fskit.pids id=P-9 env=[]",
             "helper: fskit.pids id=P-9 exit=0",
             "helper: warmup.check id=C-1 exit=none",
             "helper: rejected fskit.mount: path isn't accepted for this command",
             "helper: rejected an undecodable request",
         })
        EXPECT_TRUE(contains(log, line)) << line;
    for (const auto& line : log) EXPECT_EQ(line.find("my-bucket"), std::string::npos) << line;
}

TEST_F(HelperAgentEndToEnd, DuplicateIdsAndCancellation) {
    startHelper();
    auto result = runClient("duplicate");
    auto lines = said(result.output);
    ASSERT_EQ(lines.size(), 5u) << result.output;
    EXPECT_EQ(response(lines["duplicate"]), (HelperResponse{64, "request P-2 is already running"}));
    EXPECT_EQ(lines["unknown-cancel"], "0");
    EXPECT_EQ(lines["cancel"], "1");
    auto cancelled = response(lines["cancelled"]);
    EXPECT_EQ(cancelled.status, std::nullopt);
    EXPECT_TRUE(cancelled.output.ends_with("(bash cancelled)")) << cancelled.output;
    EXPECT_EQ(response(lines["reused"]).status, 3) << "an id is free again after its job";

    // The pin's whole process group went, not only the script.
    pid_t worker = std::stoi(test::readFile(root / "work/pin-worker"));
    EXPECT_TRUE(test::waitUntil([&] { return !test::isRunning(worker); }, 15s));

    auto log = helperLog();
    // Two cancels were sent, but only the one that named a running job is logged; the unknown id
    // must not show up in the log at all.
    EXPECT_EQ(std::count(log.begin(), log.end(), "helper: cancel id=P-2"), 1);
    EXPECT_TRUE(contains(log, "helper: warmup.pin id=P-2 exit=none"));
    for (const auto& line : log) EXPECT_EQ(line.find("no-such-id"), std::string::npos) << line;
}

TEST_F(HelperAgentEndToEnd, ManyRequestsAtOnceAreAllAnsweredAndLeaveNothingBehind) {
    startHelper();
    auto lines = said(runClient("many").output);
    EXPECT_EQ(lines["answered"], std::to_string(kManyRequests));
    // Each job logs its end after its reply.
    EXPECT_TRUE(test::waitUntil([&] {
        auto log = helperLog();
        return std::count_if(log.begin(), log.end(), [](const std::string& line) {
                   return line.starts_with("helper: fskit.status id=S-") &&
                          line.ends_with(" exit=3");
               }) == kManyRequests;
    }));
    // The helper's TMPDIR is the work folder, so output files of its runs would be found here by
    // their prefix.
    for (const auto& entry : fs::directory_iterator(root / "work"))
        EXPECT_FALSE(entry.path().filename().string().starts_with("nimbrelstorage-"))
            << entry.path();
}

TEST_F(HelperAgentEndToEnd, ClosingAConnectionCancelsItsPinButNotItsMount) {
    startHelper();
    auto lines = said(runClient("close").output);
    ASSERT_EQ(lines["started"], "yes");

    // The log is the only witness here: the connection is gone, so no reply can tell how the pin
    // ended.
    ASSERT_TRUE(waitForLog("helper: connection closed; cancelled warmup id=P-3"));
    ASSERT_TRUE(waitForLog("helper: warmup.pin id=P-3 exit=none"));
    pid_t worker = std::stoi(test::readFile(root / "work/pin-worker"));
    EXPECT_TRUE(test::waitUntil([&] { return !test::isRunning(worker); }, 15s));

    // Had the mount been cancelled with its connection, it would end "exit=none".
    test::writeFile(root / "work/release-mount", "");
    // The mount script ends by itself once the release file exists, so exit=0 shows that it
    // outlived the connection that asked for it.
    EXPECT_TRUE(waitForLog("helper: fskit.mount id=M-3 exit=0"));
    for (const auto& line : helperLog())
        EXPECT_NE(line, "helper: fskit.mount id=M-3 exit=none");
}

TEST_F(HelperAgentEndToEnd, RefusesPeersThatAreNotTheApplicationOfThisBundle) {
    startHelper();
    // This test binary runs as our uid but is not nimbrel-storage.
    {
        // Connecting works, as the socket's owner is the same user; the refusal comes afterwards,
        // as a connection that ends without a reply.
        Raw raw;
        ASSERT_TRUE(raw.open());
        raw.send(helper_frame::run, encodeHelperRequest(statusRequest("X-1")));
        EXPECT_EQ(raw.read(), "closed");
    }
    // The application of our bundle, run as another user.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the client as another user";
    auto setpriv = test::findProgram("setpriv");
    if (!setpriv) GTEST_SKIP() << "setpriv is not installed";
    ::chmod((root / "runtime").c_str(), 0755);
    ::chmod((root / "runtime/nimbrel-storage").c_str(), 0755);
    ::chmod(socketPath.c_str(), 0666);
    // The modes are opened up first so that the other user gets as far as the helper. If file
    // permissions stopped it, the answer would be "no connection" and the helper's own check would
    // not have been tested.
    auto lines =
        said(runClient("raw-status", {*setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"})
                 .output);
    EXPECT_EQ(lines["raw-status"], "closed");

    auto log = helperLog();
    for (const auto& line : log) EXPECT_FALSE(line.starts_with("helper: fskit.status")) << line;
}

TEST_F(HelperAgentEndToEnd, TakesItsSocketFromSocketActivation) {
    auto activate = test::findProgram("systemd-socket-activate");
    if (!activate) GTEST_SKIP() << "systemd-socket-activate is not installed";
    // No helper is running yet to make this folder, and systemd-socket-activate needs it to create
    // the socket in.
    fs::create_directories(root / "runtime/nimbrel-storage");
    // systemd-socket-activate passes on only a few variables by itself, so the others the helper
    // needs are named with -E. It starts the helper at the first connection, so the test waits for
    // the socket and not for the "started" line.
    startHelper(*activate,
                {"--listen=" + socketPath, "-E", "NIMBREL_STORAGE_LOG_DIR", "-E",
                 "NIMBREL_STORAGE_VOLUMES_DIR", "-E", "TMPDIR", "-E", "USER", "-E", "LANG",
                 helperExe});
    ASSERT_TRUE(test::waitUntil([&] { return fs::exists(socketPath); }));
    auto lines = said(runClient("raw-status").output);
    EXPECT_EQ(response(lines["raw-status"]).status, 3);
    // The helper logs the job after its reply is on its way.
    EXPECT_TRUE(test::waitUntil(
        [&] { return contains(helperLog(), "helper: fskit.status id=R-1 exit=3"); }));
    auto log = helperLog();
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& l) { return l.starts_with("helper: started"); }),
              1);
}

TEST_F(HelperAgentEndToEnd, ItsScriptsDieWithItAndTheirFilesGoAtTheNextStart) {
    auto outputs = [&] {
        int count = 0;
        for (const auto& entry : fs::directory_iterator(root / "work"))
            if (entry.path().filename().string().starts_with("nimbrelstorage-")) ++count;
        return count;
    };
    // Right before the helper is killed, with no pause between, the pin's supervisor (the leader
    // of its group) may have been killed or stopped.
    for (int fault : {0, SIGKILL, SIGSTOP}) {
        SCOPED_TRACE(fault);
        // Marks of the previous round would mislead this one: the old pin-started would end the
        // wait too soon, release-client would let the new client go at once, and the old log would
        // give the pid of a dead helper.
        for (auto name : {"work/pin-started", "work/release-client", "log/mount.log"})
            fs::remove(root / name);
        startHelper();
        pid_t helperPid = 0;
        // "helper: started (pid " is 21 characters long, so the number starts at index 21, and
        // stoi stops at the first character that is not a digit.
        for (const auto& line : helperLog())
            if (line.starts_with("helper: started (pid ")) helperPid = std::stoi(line.substr(21));
        ASSERT_GT(helperPid, 0);

        // The client blocks until it is released, so it needs a thread of its own while the test
        // kills the helper.
        std::jthread client([this] { runClient("hold-pin"); });
        ASSERT_TRUE(waitForFile(root / "work/pin-started"));
        const pid_t script = std::stoi(test::readFile(root / "work/pin-script"));
        const pid_t worker = std::stoi(test::readFile(root / "work/pin-worker"));
        // Has to be read while the script is alive, since its group is the only way the test
        // learns the supervisor's pid.
        const pid_t supervisor = ::getpgid(script);
        ASSERT_NE(supervisor, script);
        EXPECT_EQ(outputs(), 1);

        if (fault) ::kill(supervisor, fault);
        ::kill(helperPid, SIGKILL);
        EXPECT_TRUE(test::waitUntil([&] {
            return !test::isRunning(script) && !test::isRunning(worker) &&
                   !test::isRunning(supervisor);
        }, 5s)) << "left running";
        // The run's output file must be gone by now, before any new helper has started.
        EXPECT_EQ(outputs(), 0);
        // The client waits for this file and not for its connection, so the join would otherwise
        // take until its 60 s are over.
        test::writeFile(root / "work/release-client", "");
        client.join();
        // Clears up after a failed round, so that leftover processes don't outlive the test. The
        // negative pid below signals the supervisor's whole group.
        for (pid_t pid : {script, worker})
            if (test::isRunning(pid)) ::kill(pid, SIGKILL);
        if (test::isRunning(supervisor)) ::kill(-supervisor, SIGKILL);
    }

    // A file left by a run of an earlier helper goes when the next one starts.
    const std::string stale = root / "work/nimbrelstorage-0A1B2C3D-0000-4000-8000-00000000000F.out";
    test::writeFile(stale, "output of a run that is gone", 0600);
    // This overload does not wait for the "started" line, which the last round's log still
    // contains; the stale file's disappearance is the sign to wait for.
    startHelper(helperExe);
    EXPECT_TRUE(test::waitUntil([&] { return !fs::exists(stale); }, 20s));
}

}  // namespace
}  // namespace nimbrel
