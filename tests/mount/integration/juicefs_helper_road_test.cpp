/*
 * Drives JuiceFSMounter through a HelperClient, a Unix socket and a separate helper process whose
 * answers are scripted. Each test writes the reply and a made-up mount table into a temporary
 * folder, calls the mounter, then compares the outcome, the new mount log lines and the requests
 * the helper recorded. The helper is this same binary started again under another name, so the two
 * processes meet only through the socket and that folder. Reply and table must therefore be
 * written before the mounter call that is to see them.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/helper_client.hpp"
#include "core/process_runner.hpp"
#include "mount/juicefs_mounter.hpp"
#include "platform/unix_socket.hpp"
#include "tests/mount/mount_test_support.hpp"
#include "tests/support/test_support.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

// ---- The scripted helper ----
//
// A copy of this test binary named like the helper, started with NB_TEST_JFS_HELPER_DIR set,
// binds the helper socket and answers every request with the content of "reply" in that folder,
// appending "R <request JSON>" to its "record" file. It serves until nobody connects for 120 s or
// it is stopped.

int runScriptedHelper(const std::string& dir) {
    UnixListener listener;
    auto path = helperSocketPath();
    // Status 3 ends the process before "ready" is written, so the wait in SetUp fails instead of a
    // later request.
    if (!path || !UnixListener::bind(*path, listener).ok()) return 3;
    // Written only after the bind, so whoever sees this line can already connect.
    std::ofstream(dir + "/record", std::ios::app) << "ready" << std::endl;
    for (;;) {
        // A fresh deadline for each round: accepting, reading and answering one connection share
        // the same 120 s.
        const IoLimit limit{{}, std::chrono::steady_clock::now() + std::chrono::seconds(120)};
        UnixSocket connection;
        if (!listener.accept(connection, limit).ok()) return 0;
        Frame frame;
        // A connection without a readable frame is dropped unrecorded, and the next one is served.
        if (!connection.readFrame(frame, limit).ok()) continue;
        // Recorded before the reply goes out, so a test that has its answer already finds the
        // request in the file.
        std::ofstream(dir + "/record", std::ios::app) << "R " << frame.payload << std::endl;
        // The reply is read anew for each request, which lets setReply change the answer while the
        // helper keeps running.
        connection.writeFrame('r', test::readFile(dir + "/reply"), limit);
        // Keeps the connection open until the client closes it or 5 s pass in total; further
        // frames are read and discarded. Connections are served one at a time, so the next client
        // waits for this.
        const IoLimit drain{{}, std::chrono::steady_clock::now() + std::chrono::seconds(5)};
        while (connection.readFrame(frame, drain).ok()) {
        }
    }
}

// Runs during static initialization, before main, so the copy becomes the helper without starting
// a test. _exit skips the destructors of statics and the exit handlers. Globals defined further
// down, such as kAccount, are not constructed yet at this point, so runScriptedHelper must not use
// them.
[[maybe_unused]] const bool scriptedHelperMode = [] {
    if (const char* dir = std::getenv("NB_TEST_JFS_HELPER_DIR")) ::_exit(runScriptedHelper(dir));
    return false;
}();

// ---- Fixture ----

const std::string kAccount = "0123456789abcdef0123456789abcdef";

using test::contains;

// The constructor lays out the files and SetUp starts the processes, because the ASSERT macros
// return from their function and cannot be used in a constructor.
class JuiceFSHelperRoad : public ::testing::Test {
protected:
    JuiceFSHelperRoad() {
        ::chmod(root.path().c_str(), 0755);
        std::filesystem::create_directories(root / "bin");
        // Given to both processes as XDG_RUNTIME_DIR, which by convention only its owner may
        // enter, hence mode 0700.
        std::filesystem::create_directories(root / "runtime");
        ::chmod((root / "runtime").c_str(), 0700);
        // A real copy, not a symbolic link: the kernel reports a process's executable with links
        // resolved, and the client is told to expect exactly helperExe.
        std::filesystem::copy_file("/proc/self/exe", helperExe);
        ::chmod(helperExe.c_str(), 0755);
        test::writeFile(root / "state", "enabled\n");
        // An empty table means nothing is mounted, the state each test starts from.
        test::writeFile(mountInfo, "");
        setReply(R"({"status":0,"output":""})");
    }

    void SetUp() override {
        auto env = processEnvironment(
            {{"NB_TEST_JFS_HELPER_DIR", root.path()}, {"XDG_RUNTIME_DIR", root / "runtime"}});
        const std::string exe = helperExe;
        // The lambda outlives SetUp, so it holds its own copies of path and environment.
        // Destroying the jthread requests a stop, which reaches the runner through the token, and
        // then joins; 300 s bounds the run in any case.
        helper = std::jthread([exe, env](std::stop_token stop) {
            ProcessRunner::run(exe, {}, env, std::chrono::seconds(300), stop);
        });
        // Nothing has been sent yet, so it is the "ready" line that ends this wait. Building the
        // mounter earlier would let a test connect before the socket exists.
        ASSERT_TRUE(test::waitUntil([&] { return !requests().empty() || ready(); }))
            << "the scripted helper did not start";

        HelperClientConfiguration c;
        c.systemctlPath = std::string(NB_TEST_FIXTURES) + "/core/systemctl-stand-in.sh";
        c.expectedHelperExecutable = helperExe;
        JuiceFSMounterPorts ports;
        ports.mountTable.mountInfoPath = mountInfo;
        // The provider and region here are what the mount request must later carry as NB_PROVIDER
        // and NB_REGION.
        ports.storageSettings = [] {
            return StorageLaunchSettings{StorageProvider::s3, "", "us-west-2", "my-bucket",
                                         kAccount};
        };
        // ADD_FAILURE marks the test as failed but does not leave the function, so the port still
        // returns a value and the mounter call runs to its end.
        ports.availability = [](std::stop_token) {
            ADD_FAILURE() << "the helper road checks no availability";
            return MountAvailability{};
        };
        ports.readSecret = [](const std::string& account) -> std::optional<std::string> {
            ADD_FAILURE() << "the helper road reads no keychain item: " << account;
            return std::nullopt;
        };
        // Nothing creates no-script.sh, so a mount that ran the script instead of asking the
        // helper would have nothing to run.
        mounter = std::make_unique<JuiceFSMounter>(mountPath, root / "no-script.sh",
                                                   std::make_shared<HelperClient>(c), ports);
    }

    // rfind with position 0 matches only at the start of the text, so this is a prefix test.
    bool ready() const { return test::readFile(root / "record").rfind("ready", 0) == 0; }

    void setReply(const std::string& json) { test::writeFile(root / "reply", json); }
    // Writes one line in the kernel's mountinfo layout: the mount point is the fifth field, and
    // type, source and super options follow the lone dash. The kernel escapes spaces in paths and
    // this does not, so mountPath must contain none.
    void setMounted(bool mounted) {
        test::writeFile(mountInfo, mounted ? "40 22 0:40 / " + mountPath +
                                                 " rw - fuse.juicefs JuiceFS:sites rw,user_id=" +
                                                 std::to_string(::getuid()) + ",group_id=0\n"
                                           : "");
    }

    // Rereads the whole record, so the result grows over a test and counts are totals since SetUp.
    // The "ready" line is passed over, and a request that cannot be decoded fails the test and is
    // left out.
    std::vector<HelperRequest> requests() const {
        std::vector<HelperRequest> out;
        for (const auto& line : test::splitLines(test::readFile(root / "record")))
            if (line.rfind("R ", 0) == 0) {
                auto request = decodeHelperRequest(line.substr(2));
                EXPECT_TRUE(request) << line;
                if (request) out.push_back(*request);
            }
        return out;
    }

    // Declared first because the members below build their paths from it; it is also destroyed
    // last, after everything that uses the folder.
    test::TempDir root;
    std::string helperExe = root / "bin/nimbrel-storage-helper";
    std::string mountInfo = root / "mountinfo";
    // The process id keeps test processes running at the same time from sharing a mount point.
    std::string mountPath = NB_TEST_VOLUMES "/NbHelperRoad-" + std::to_string(::getpid());
    test::ScopedEnv runtimeEnv{"XDG_RUNTIME_DIR", root / "runtime"};
    test::ScopedEnv systemctlEnv{"NB_FAKE_SYSTEMCTL_DIR", root.path()};
    std::unique_ptr<JuiceFSMounter> mounter;
    std::jthread helper;  // last: stopped (and its helper killed) before the folders go
};

TEST_F(JuiceFSHelperRoad, MountRequestCarriesOnlyAllowlistedKeys) {
    // One unknown name, one value that S3's bucket naming forbids (capitals and an underscore) and
    // one acceptable entry: only the last may reach the helper.
    mounter->updateExtraEnvironment([](Environment& e) {
        e["NB_EVIL"] = "1";
        e["NB_BUCKET"] = "Bad_Bucket";
        e["NB_CACHE_DIR"] = "/var/cache/nb";
    });
    // The scripted helper mounts nothing, so the table has to list the drive beforehand.
    setMounted(true);
    // Remembers how long the log is now, so that only lines added after this point are checked.
    auto mark = test::mountLogLines().size();
    EXPECT_EQ(mounter->mount({}), mountPath);

    auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].command, HelperCommand::mount);
    // The whole map is compared, so one key too many fails as surely as a missing one.
    EXPECT_EQ(sent[0].environment,
              (std::map<std::string, std::string>{{"NB_CACHE_DIR", "/var/cache/nb"},
                                                  {"NB_FSKIT_MOUNT", mountPath},
                                                  {"NB_PROVIDER", "s3"},
                                                  {"NB_REGION", "us-west-2"}}));
    EXPECT_EQ(sent[0].path, std::nullopt);
    EXPECT_EQ(sent[0].threads, std::nullopt);
    EXPECT_EQ(sent[0].timeoutSeconds, std::nullopt);
    // 36 characters is the length of a UUID in text form, 32 hex digits and 4 dashes; the check
    // below accepts upper-case digits only.
    ASSERT_EQ(sent[0].id.size(), 36u);
    EXPECT_TRUE(std::all_of(sent[0].id.begin(), sent[0].id.end(), [](char c) {
        return c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
    })) << sent[0].id;

    auto lines = test::mountLogLinesSince(mark);
    EXPECT_TRUE(contains(lines,
                         " juicefs-fskit: not sent to the helper (not allowlisted or "
                         "invalid): NB_BUCKET, NB_EVIL"));
    // The rejected bucket name is not logged either; a question mark takes its place.
    EXPECT_TRUE(contains(lines, " juicefs-fskit: mount via helper (provider s3, bucket ?)"));
    EXPECT_TRUE(contains(lines, " juicefs-fskit: mounted at " + mountPath));
    EXPECT_EQ(mounter->lastError(), std::nullopt);
}

TEST_F(JuiceFSHelperRoad, FailedHelperMounts) {
    struct Case {
        std::string reply;
        std::string logged;
        std::string error;
    };
    // In the first case the output holds the letters a to h, and the error keeps the last six, c
    // to h. Output of blank lines alone gives a fixed sentence. A reply that is not JSON has no
    // exit status, so the client's own message becomes the error.
    const Case cases[] = {
        {R"({"status":3,"output":"a\nb\n\nc\nd\ne\nf\ng\nh\n"})",
         " juicefs-fskit: mount via helper failed (3):", "c\nd\ne\nf\ng\nh"},
        {R"({"status":1,"output":"\n\n"})", " juicefs-fskit: mount via helper failed (1):",
         "The helper's mount exited without output."},
        {"not json", " juicefs-fskit: mount via helper failed (no exit status):",
         "the helper sent an unreadable reply to fskit.mount"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        setReply(c.reply);
        auto mark = test::mountLogLines().size();
        try {
            mounter->mount({});
            ADD_FAILURE() << "mounted";
        } catch (const DriveMountError& e) {
            EXPECT_EQ(e, DriveMountError::mountFailed(c.error));
        }
        // The text thrown to the caller is also kept for later readers of lastError.
        EXPECT_EQ(mounter->lastError(), c.error);
        EXPECT_TRUE(contains(test::mountLogLinesSince(mark), c.logged));
    }
}

TEST_F(JuiceFSHelperRoad, StatusReplyClassification) {
    // Not mounted: the helper is not asked.
    EXPECT_EQ(mounter->probe(5s, {}), MountProbeResult::notMounted());
    EXPECT_TRUE(requests().empty());

    setMounted(true);
    // The table lists mountPath, yet the status requests must carry this override.
    mounter->updateExtraEnvironment([](Environment& e) { e["NB_FSKIT_MOUNT"] = NB_TEST_VOLUMES "/Other"; });
    struct Case {
        std::string reply;
        MountProbeResult expected;
        std::string inconclusiveQuote;  // empty: no inconclusive line
    };
    // Status 0 is healthy and 1 is not mounted, even though the table lists the drive. Status 2 is
    // told apart by its output: a missing daemon, or a stat that timed out, reported as 5.0
    // although the probe is given 10 s. For status 3 the logged quote starts at "two", so "one" is
    // dropped.
    const Case cases[] = {
        {R"({"status":0,"output":""})", MountProbeResult::healthy(), ""},
        {R"({"status":1,"output":""})", MountProbeResult::notMounted(), ""},
        {R"({"status":2,"output":"x\nno juicefs daemon for /Volumes/Other\n"})",
         MountProbeResult::noDaemon(), ""},
        {R"({"status":2,"output":"stat timed out\n"})", MountProbeResult::unresponsive(5.0), ""},
        // Inconclusive answers fall back to a local stat, which finds no such folder here.
        {R"({"status":3,"output":"one\n\ntwo\nthree\n"})", MountProbeResult::statFailed(ENOENT),
         "(two"},
        {"", MountProbeResult::statFailed(ENOENT),
         "(the helper sent an unreadable reply to fskit.status); stat locally"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        setReply(c.reply);
        auto mark = test::mountLogLines().size();
        EXPECT_EQ(mounter->probe(10s, {}), c.expected);
        auto lines = test::mountLogLinesSince(mark);
        // Compared in both directions: a conclusive reply must not log this line.
        EXPECT_EQ(contains(lines, " juicefs-fskit: probe via helper inconclusive ("),
                  !c.inconclusiveQuote.empty());
        if (!c.inconclusiveQuote.empty()) {
            EXPECT_TRUE(contains(lines, c.inconclusiveQuote));
        }
    }
    auto sent = requests();
    // One request for each case, which also shows that the first probe sent none.
    ASSERT_EQ(sent.size(), std::size(cases));
    for (const auto& request : sent) {
        EXPECT_EQ(request.command, HelperCommand::status);
        EXPECT_EQ(request.environment,
                  (std::map<std::string, std::string>{{"NB_FSKIT_MOUNT", NB_TEST_VOLUMES "/Other"}}));
        EXPECT_EQ(request.timeoutSeconds, std::nullopt);
    }
}

TEST_F(JuiceFSHelperRoad, UnmountIsJudgedByTheMountTable) {
    // A failed mount leaves its text; a helper unmount that fails but leaves nothing mounted
    // still succeeds and clears it.
    setReply(R"({"status":1,"output":"no luck\n"})");
    // The trailing newline of the helper's output is not part of the stored text.
    EXPECT_THROW(mounter->mount({}), DriveMountError);
    ASSERT_EQ(mounter->lastError(), "no luck");

    setReply(R"({"status":1,"output":"umount: busy\n"})");
    auto mark = test::mountLogLines().size();
    mounter->unmount({});
    auto lines = test::mountLogLinesSince(mark);
    EXPECT_TRUE(contains(lines, " juicefs-fskit: unmount " + mountPath + " via helper"));
    EXPECT_TRUE(contains(lines, " juicefs-fskit: helper unmount: umount: busy"));
    EXPECT_TRUE(contains(lines, " juicefs-fskit: unmounted"));
    EXPECT_EQ(mounter->lastError(), std::nullopt);

    // Status 0 while the table still lists it: a failure.
    setMounted(true);
    setReply(R"({"status":0,"output":""})");
    const std::string still =
        mountPath + " is still mounted. Close any apps using it, then try again.";
    mark = test::mountLogLines().size();
    try {
        mounter->unmount({});
        ADD_FAILURE() << "unmounted";
    } catch (const DriveMountError& e) {
        EXPECT_EQ(e, DriveMountError::unmountFailed(still));
    }
    EXPECT_EQ(mounter->lastError(), still);
    // The parentheses hold the helper's output, which is empty in this reply.
    EXPECT_TRUE(contains(test::mountLogLinesSince(mark),
                         " juicefs-fskit: helper unmount left it mounted ()"));

    // Force-unmount and stop only log a failed reply; stop does not wait out its grace.
    setReply(R"({"status":5,"output":"a\nb\nc\nd\n"})");
    mark = test::mountLogLines().size();
    mounter->forceUnmount({});
    auto start = std::chrono::steady_clock::now();
    mounter->stopDaemons(30s, {});
    EXPECT_LT(test::secondsSince(start), 10.0);
    lines = test::mountLogLinesSince(mark);
    // Of the output lines a to d, the logged text starts at b, so the first is cut.
    EXPECT_TRUE(contains(lines, " juicefs-fskit: helper force-unmount: b"));
    EXPECT_TRUE(contains(lines, " juicefs-fskit: helper stop: b"));

    auto sent = requests();
    std::vector<HelperCommand> commands;
    for (const auto& r : sent) commands.push_back(r.command);
    // Each call sent exactly one request, in call order, whether its reply meant success or
    // failure.
    EXPECT_EQ(commands, (std::vector<HelperCommand>{
                            HelperCommand::mount, HelperCommand::unmount, HelperCommand::unmount,
                            HelperCommand::forceUnmount, HelperCommand::stopDaemons}));
    // Stopping needs only the mount point; provider and region are not sent.
    EXPECT_EQ(sent.back().environment,
              (std::map<std::string, std::string>{{"NB_FSKIT_MOUNT", mountPath}}));
}

}  // namespace
}  // namespace nimbrel
