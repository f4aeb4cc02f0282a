#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/drive_bridge.hpp"
#include "core/drive_mounter.hpp"
#include "core/mount_log.hpp"
#include "mount/webdav_mounter.hpp"
#include "tests/support/test_processes.hpp"
#include "tests/support/test_support.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

// Where the bridge's stand-in is, for a copy of this test program that runs the killed case.
constexpr const char* kChildVariable = "NB_TEST_OWN_BRIDGE_DIR";

// A stand-in for drive-bridge.sh in `dir`: with "serve" in dir/mode it writes its pid to dir/pid
// and stays, as the bridge serving; else it fails as the bridge does when the bucket refuses the
// keys.
void writeStandInBridge(const std::string& dir) {
    test::writeScript(
        dir + "/drive-bridge.sh",
        "#!/bin/bash\n"
        "d='" +
            dir +
            "'\n"
            "if [ \"$(cat \"$d/mode\")\" = serve ]; then\n"
            "    echo 'drive bridge: serving bucket b at https://s3.example on "
            "http://127.0.0.1:9007/' >&2\n"
            "    echo $$ > \"$d/pid.new\" && mv \"$d/pid.new\" \"$d/pid\"\n"
            "    exec sleep 100000\n"
            "fi\n"
            "echo 'drive bridge: the bucket refused the keys: the request signature does not "
            "match; check the secret key and this computer'\\''s clock (bucket b at "
            "https://s3.example)' >&2\n"
            "exit 1\n");
}

// The stand-in's folder, made once per test program and used as the shared bridge's script.
const std::string& standInDirectory() {
    static test::TempDir* dir = [] {
        auto* made = new test::TempDir;
        writeStandInBridge(made->path());
        OwnDriveBridge::configureShared(made->path() + "/drive-bridge.sh");
        return made;
    }();
    return dir->path();
}

// The pid the serving stand-in wrote after `mode` was set (and an old pid file removed).
std::optional<pid_t> servingPid(const std::string& dir) {
    std::optional<pid_t> pid;
    test::waitUntil(
        [&] {
            if (!std::filesystem::exists(dir + "/pid")) return false;
            pid = std::stoi(test::readFile(dir + "/pid"));
            return true;
        },
        30s);
    return pid;
}

void setMode(const std::string& dir, const std::string& mode) {
    test::writeFile(dir + "/mode", mode + "\n");
    std::filesystem::remove(dir + "/pid");
}

// No user service manager: no bus address and a runtime folder without a bus socket.
class OwnDriveBridgeTest : public ::testing::Test {
protected:
    test::TempDir runtime_;
    test::ScopedEnv noBus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
    test::ScopedEnv noRuntimeBus_{"XDG_RUNTIME_DIR", runtime_.path()};
};

bool contains(const std::vector<std::string>& lines, const std::string& part) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(part) != std::string::npos;
    });
}

TEST_F(OwnDriveBridgeTest, RunsTheBridgeItselfRestartsItAndEndsItAtQuit) {
    const std::string& dir = standInDirectory();
    setMode(dir, "serve");
    MountLog::flush();
    const auto mark = test::mountLogLines().size();

    EXPECT_EQ(startDriveBridge(1s), std::nullopt);
    auto first = servingPid(dir);
    ASSERT_TRUE(first);
    EXPECT_TRUE(test::isRunning(*first));
    EXPECT_TRUE(OwnDriveBridge::shared().running());
    MountLog::flush();
    EXPECT_TRUE(contains(test::mountLogMessagesSince(mark),
                         "started the drive's bridge itself (" + dir +
                             "/drive-bridge.sh): no user service manager answers"));

    // Saving keys restarts it: the old one ends, a new one serves.
    std::filesystem::remove(dir + "/pid");
    EXPECT_EQ(restartDriveBridge(1s), std::nullopt);
    EXPECT_TRUE(test::waitUntil([&] { return !test::isRunning(*first); }, 30s));
    auto second = servingPid(dir);
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);

    endOwnDriveBridge();  // what quitting does
    EXPECT_TRUE(test::waitUntil([&] { return !test::isRunning(*second); }, 30s));
    EXPECT_FALSE(OwnDriveBridge::shared().running());
    EXPECT_EQ(ownDriveBridgeFailure(), std::nullopt);  // ended by us: not a failure
}

// Run only as the copy of this program that the next test starts and kills.
TEST_F(OwnDriveBridgeTest, ChildStartsTheBridgeAndIsKilled) {
    const char* dir = std::getenv(kChildVariable);
    if (!dir) GTEST_SKIP() << "run by ABridgeRunByAKilledProgramEndsWithIt";
    writeStandInBridge(dir);
    OwnDriveBridge::configureShared(std::string(dir) + "/drive-bridge.sh");
    ASSERT_EQ(startDriveBridge(1s), std::nullopt);
    ASSERT_TRUE(servingPid(dir));
    ::raise(SIGKILL);
}

TEST_F(OwnDriveBridgeTest, ABridgeRunByAKilledProgramEndsWithIt) {
    if (std::getenv(kChildVariable)) GTEST_SKIP();
    test::TempDir dir;
    setMode(dir.path(), "serve");
    std::optional<int> status;
    {
        test::ScopedEnv child{kChildVariable, dir.path()};
        test::Child program({std::filesystem::read_symlink("/proc/self/exe").string(),
                             "--gtest_filter=OwnDriveBridgeTest.ChildStartsTheBridgeAndIsKilled"});
        status = program.waitForExit(60s);
    }
    EXPECT_EQ(status, 128 + SIGKILL);
    auto pid = servingPid(dir.path());
    ASSERT_TRUE(pid);
    EXPECT_TRUE(test::waitUntil([&] { return !test::isRunning(*pid); }, 30s));
    if (test::isRunning(*pid)) ::kill(*pid, SIGKILL);
}

// "Open Nimbrel Drive" with a bridge that fails: the message says what failed, at once, instead of
// asking to check a service that does not exist.
TEST_F(OwnDriveBridgeTest, OpeningTheDriveWithAFailingBridgeSaysWhatFailed) {
    const std::string& dir = standInDirectory();
    setMode(dir, "fail");
    WebDAVMounterConfig config;
    config.bridgePort = test::freePort();
    config.startBridge = [](std::stop_token) { return startDriveBridge(1s); };
    config.ownBridgeFailure = [] { return ownDriveBridgeFailure(); };
    config.bridgeStartWait = 60s;
    WebDAVMounter mounter(config);
    try {
        mounter.mount({});
        ADD_FAILURE() << "mounted";
    } catch (const DriveMountError& e) {
        EXPECT_EQ(e.kind(), DriveMountError::Kind::mountFailed);
        EXPECT_EQ(e.detail(),
                  "The drive's bridge stopped: the bucket refused the keys: the request signature "
                  "does not match; check the secret key and this computer's clock (bucket b at "
                  "https://s3.example).");
    }
    EXPECT_FALSE(OwnDriveBridge::shared().running());
    // With no service manager, nothing tells the user to look after a unit.
    const std::string advice = driveBridgeSilenceAdvice();
    EXPECT_EQ(advice.find("systemctl"), std::string::npos) << advice;
    EXPECT_EQ(advice.find(".service"), std::string::npos) << advice;
    EXPECT_EQ(driveBridgeJournalAdvice(), "");
}

// A bridge of ours that is killed says so in the drive's words, with what it printed last.
TEST_F(OwnDriveBridgeTest, AKilledBridgeSaysItStoppedUnexpectedly) {
    const std::string& dir = standInDirectory();
    setMode(dir, "serve");
    ASSERT_EQ(startDriveBridge(1s), std::nullopt);
    auto pid = servingPid(dir);
    ASSERT_TRUE(pid);
    ::kill(*pid, SIGKILL);
    EXPECT_TRUE(test::waitUntil([] { return ownDriveBridgeFailure().has_value(); }, 30s));
    EXPECT_EQ(ownDriveBridgeFailure(),
              "The drive's bridge stopped unexpectedly (killed by signal 9). Its last lines:\n"
              "serving bucket b at https://s3.example on http://127.0.0.1:9007/");
    EXPECT_FALSE(OwnDriveBridge::shared().running());
}

}  // namespace
}  // namespace nimbrel
