// The bundle's own mount and pin scripts, run as the application runs them, against the juicefs
// stand-in (tests/fixtures/mount/juicefs) and real FUSE mounts in the test's mount namespace.

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/process_runner.hpp"
#include "tests/mount/mount_test_support.hpp"
#include "tests/support/test_support.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

const std::string kScripts = std::string(NB_BUNDLE_DIR) + "/Resources/scripts";
const std::string kFixtures = NB_TEST_FIXTURES;

class JuiceFSScripts : public ::testing::Test {
protected:
    void SetUp() override { NB_REQUIRE_REALMOUNT(); }

    void TearDown() override {
        run("drive-mount-fskit.sh", {"stop"});
        for (int i = 0; i < 5 && ::umount2(mountPoint.c_str(), MNT_DETACH) == 0; ++i) {
        }
    }

    // The script run as the application runs it: bash, the fixed search path, the mount point and
    // the juicefs it found in the environment.
    ProcessResult run(const std::string& script, std::vector<std::string> args,
                      Environment extra = {}) {
        args.insert(args.begin(), kScripts + "/" + script);
        Environment environment =
            processEnvironment({{"HOME", home.path()},
                                {"NB_FSKIT_MOUNT", mountPoint},
                                {"NB_JUICEFS", kFixtures + "/mount/juicefs/juicefs"},
                                {"NB_TEST_JUICEFS_RECORD", standIn.dir / "juicefs.record"},
                                {"NB_TEST_JUICEFS_SOURCE", source}});
        for (auto& [key, value] : extra) environment[key] = value;
        return ProcessRunner::run("/bin/bash", args, environment, 60s);
    }

    // The mount with the keys in a keyring of its own (the script reads them there itself).
    ProcessResult mountWithKeys(const Environment& more = {}) {
        const std::string steps =
            "printf AKIDSTAND | secret-tool store --label=k service "
            "com.radivadivivererireve.nimbrelstorage account s3-access-key && "
            "printf SECRETSTANDIN42 | secret-tool store --label=k service "
            "com.radivadivivererireve.nimbrelstorage account s3-secret-key && "
            "HOME=\"$0\" exec /bin/bash \"$1\" mount";
        Environment extra{{"NB_PROVIDER", "s3c"},
                          {"NB_BUCKET", "nimbrel-drive"},
                          {"NB_ENDPOINT", "http://127.0.0.1:9000"}};
        extra.insert(more.begin(), more.end());
        auto environment =
            processEnvironment({{"HOME", home.path()},
                                {"NB_FSKIT_MOUNT", mountPoint},
                                {"NB_JUICEFS", kFixtures + "/mount/juicefs/juicefs"},
                                {"NB_TEST_JUICEFS_RECORD", standIn.dir / "juicefs.record"},
                                {"NB_TEST_JUICEFS_SOURCE", source}});
        for (auto& [key, value] : extra) environment[key] = value;
        return ProcessRunner::run("/bin/bash",
                                  {kFixtures + "/with-keyring.sh", "/bin/bash", "-c", steps,
                                   home.path(), kScripts + "/drive-mount-fskit.sh"},
                                  environment, 90s);
    }

    std::vector<pid_t> pids() {
        std::vector<pid_t> out;
        for (const auto& line : test::splitLines(run("drive-mount-fskit.sh", {"pids"}).output))
            if (!line.empty()) out.push_back(std::stoi(line));
        return out;
    }

    test::JuiceFSStandIn standIn;
    test::TempDir home;
    // A space in the mount point, as in a home such as "/home/nb test".
    std::string mountPoint =
        std::string(NB_TEST_VOLUMES) + "/Nimbrel Drive " + std::to_string(::getpid());
    std::string source = standIn.dir / "source";
    test::ScopedEnv supervisor{"NB_TEST_JUICEFS_SUPERVISOR", std::nullopt};
};

TEST_F(JuiceFSScripts, StatusVerdicts) {
    std::filesystem::create_directories(mountPoint);
    std::filesystem::create_directories(source);
    test::writeFile(source + "/a.txt", "twelve bytes");

    auto status = run("drive-mount-fskit.sh", {"status"});
    EXPECT_EQ(status.status, 1) << status.output;
    EXPECT_NE(status.output.find("is not mounted"), std::string::npos);

    // A mount that no juicefs serves.
    ASSERT_EQ(::mount("nbstale", mountPoint.c_str(), "tmpfs", 0, nullptr), 0);
    status = run("drive-mount-fskit.sh", {"status"});
    EXPECT_EQ(status.status, 2) << status.output;
    EXPECT_NE(status.output.find("no juicefs daemon"), std::string::npos) << status.output;
    ASSERT_EQ(::umount2(mountPoint.c_str(), MNT_DETACH), 0);

    auto mounted = mountWithKeys();
    ASSERT_EQ(mounted.status, 0) << mounted.output;
    EXPECT_NE(mounted.output.find("Created the JuiceFS passphrase"), std::string::npos);
    for (const char* secret : {"AKIDSTAND", "SECRETSTANDIN42"}) {
        EXPECT_EQ(mounted.output.find(secret), std::string::npos) << secret;
        EXPECT_EQ(test::readFile(standIn.dir / "juicefs.record.all").find(secret),
                  std::string::npos)
            << secret;
    }
    // A supervisor and a server, the two the mount names.
    const auto daemons = pids();
    EXPECT_EQ(daemons.size(), 2u);
    status = run("drive-mount-fskit.sh", {"status"});
    EXPECT_EQ(status.status, 0) << status.output;

    // Mounting again finds it served and changes nothing.
    auto again = run("drive-mount-fskit.sh", {"mount"});
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(pids(), daemons);

    // A server that stops answering: a verdict within the script's bound, never a hang.
    ASSERT_FALSE(daemons.empty());
    for (pid_t pid : daemons) ::kill(pid, SIGSTOP);
    status = run("drive-mount-fskit.sh", {"status"});
    for (pid_t pid : daemons) ::kill(pid, SIGCONT);
    EXPECT_EQ(status.status, 2) << status.output;
    EXPECT_NE(status.output.find("not answering"), std::string::npos) << status.output;

    // Pin, check and evict agree through juicefs warmup's own summary lines.
    const std::string file = mountPoint + "/a.txt";
    auto pin = run("drive-pin.sh", {"pin", file, "50"});
    EXPECT_EQ(pin.status, 0) << pin.output;
    EXPECT_NE(pin.output.find("warmup cache: 1 files (12 B bytes)"), std::string::npos)
        << pin.output;
    auto check = run("drive-pin.sh", {"check", mountPoint});
    EXPECT_NE(check.output.find("check cache: 1 files checked, 12 B of 12 B (100.0%) cached"),
              std::string::npos)
        << check.output;
    auto evict = run("drive-pin.sh", {"evict", file});
    EXPECT_NE(evict.output.find("evict cache: 1 files (12 B bytes)"), std::string::npos);
    check = run("drive-pin.sh", {"check", file});
    EXPECT_NE(check.output.find("(0.0%) cached"), std::string::npos) << check.output;

    // A cancelled pin ends juicefs warmup with it and caches nothing.
    {
        std::stop_source stop;
        std::thread canceller([&] {
            test::waitUntil(
                [&] {
                    return test::readFile(standIn.dir / "juicefs.record").find("arg warmup") !=
                           std::string::npos;
                },
                20s);
            stop.request_stop();
        });
        auto environment =
            processEnvironment({{"HOME", home.path()},
                                {"NB_FSKIT_MOUNT", mountPoint},
                                {"NB_JUICEFS", kFixtures + "/mount/juicefs/juicefs"},
                                {"NB_TEST_JUICEFS_RECORD", standIn.dir / "juicefs.record"},
                                {"NB_TEST_WARMUP_SECONDS", "120"}});
        auto cancelled =
            ProcessRunner::run("/bin/bash", {kScripts + "/drive-pin.sh", "pin", file, "50"},
                               environment, 60s, stop.get_token());
        canceller.join();
        EXPECT_EQ(cancelled.status, std::nullopt) << cancelled.output;
        EXPECT_EQ(cancelled.output.find("warmup cache:"), std::string::npos);
        check = run("drive-pin.sh", {"check", file});
        EXPECT_NE(check.output.find("(0.0%) cached"), std::string::npos) << check.output;
    }

    // Unmount and stop leave no daemon.
    auto unmount = run("drive-mount-fskit.sh", {"unmount"});
    EXPECT_EQ(unmount.status, 0) << unmount.output;
    EXPECT_TRUE(test::waitUntil([&] { return pids().empty(); }, 10s));
    status = run("drive-mount-fskit.sh", {"status"});
    EXPECT_EQ(status.status, 1) << status.output;
}

// A metadata URL that fills juicefs's 255-byte title, so no daemon shows the mount point in its
// command line, and a mount point whose name holds backslashes, which the mount table escapes:
// the scripts still see the drive mounted, served by exactly its supervisor and server.
TEST_F(JuiceFSScripts, ALongTitleAndBackslashesInTheMountPoint) {
    mountPoint = std::string(NB_TEST_VOLUMES) + "/Nimbrel\\tDrive\\\\" + std::to_string(::getpid());
    const std::string meta = "sqlite3://" + home.path() + "/" + std::string(240, 'm') + "/sites.db";
    std::filesystem::create_directories(source);
    test::writeFile(source + "/a.txt", "twelve bytes");
    auto mounted = mountWithKeys({{"NB_META", meta}});
    ASSERT_EQ(mounted.status, 0) << mounted.output;

    auto status = run("drive-mount-fskit.sh", {"status"});
    EXPECT_EQ(status.status, 0) << status.output;
    EXPECT_NE(status.output.find("is mounted and answering"), std::string::npos) << status.output;
    const auto daemons = pids();
    ASSERT_EQ(daemons.size(), 2u);
    for (pid_t pid : daemons) {
        auto title = test::readFile("/proc/" + std::to_string(pid) + "/cmdline");
        EXPECT_EQ(title.find(mountPoint), std::string::npos) << title;
    }
    // A juicefs that names the mount point without serving it (a "juicefs mount -d" still
    // waiting in the foreground) is none of them.
    const pid_t waiting = test::spawnLookAlike(mountPoint, false);
    ASSERT_GT(waiting, 0);
    ASSERT_TRUE(test::waitUntil([&] {
        auto title = test::readFile("/proc/" + std::to_string(waiting) + "/cmdline");
        return title.rfind("juicefs mount ", 0) == 0;
    }));
    EXPECT_EQ(pids(), daemons);
    ::kill(waiting, SIGKILL);
    ::waitpid(waiting, nullptr, 0);
    auto check = run("drive-pin.sh", {"check", mountPoint + "/a.txt"});
    EXPECT_NE(check.output.find("check cache: 1 files checked"), std::string::npos) << check.output;

    auto unmount = run("drive-mount-fskit.sh", {"unmount"});
    EXPECT_EQ(unmount.status, 0) << unmount.output;
    EXPECT_TRUE(test::waitUntil([&] { return pids().empty(); }, 10s));
}

TEST_F(JuiceFSScripts, PinScriptRefusesWrongArgumentsWithALine) {
    std::filesystem::create_directories(mountPoint);
    const std::string inside = mountPoint + "/a.txt";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    const Case cases[] = {
        {{}, 64, "unknown verb"},
        {{"warm", inside}, 64, "unknown verb"},
        {{"pin", inside}, 64, "a path and a thread count"},
        {{"pin", inside, "0"}, 64, "threads must be 1-256"},
        {{"pin", inside, "257"}, 64, "threads must be 1-256"},
        {{"pin", inside, "5x"}, 64, "threads must be 1-256"},
        {{"evict", inside, "50"}, 64, "evict takes one path"},
        {{"check", "a.txt"}, 64, "must be absolute"},
        {{"check", "/etc/passwd"}, 1, "is not on Nimbrel Drive"},
        {{"check", mountPoint + "X/a.txt"}, 1, "is not on Nimbrel Drive"},
        {{"check", inside}, 1, "is not mounted"},
    };
    for (const auto& c : cases) {
        auto result = run("drive-pin.sh", c.args);
        SCOPED_TRACE(result.output);
        EXPECT_EQ(result.status, c.status);
        EXPECT_NE(result.output.find(c.says), std::string::npos);
    }

    // A juicefs older than 1.3 prints another check line: refused before it runs.
    ASSERT_EQ(::mount("nbold", mountPoint.c_str(), "tmpfs", 0, nullptr), 0);
    auto old = run("drive-pin.sh", {"check", inside}, {{"NB_TEST_JUICEFS_VERSION", "1.2.3+2024"}});
    EXPECT_EQ(old.status, 1);
    EXPECT_NE(old.output.find("older than 1.3"), std::string::npos) << old.output;
    auto missing = run("drive-pin.sh", {"check", inside},
                       {{"NB_JUICEFS", "/nonexistent/juicefs"}, {"HOME", home.path()}});
    if (!test::findProgram("juicefs")) {
        EXPECT_EQ(missing.status, 1);
        EXPECT_NE(missing.output.find("juicefs is not installed"), std::string::npos)
            << missing.output;
    }
}

}  // namespace
}  // namespace nimbrel
