// The WebDAV drive heals for as long as it is mounted, with real processes: moto as the bucket,
// `rclone serve webdav` of it over TLS as the bridge, a real `rclone mount`, and the watchdog on a
// manual clock that the test moves on while it waits, so that its pauses pass quickly. Where the
// bridge's certificates matter, its start makes them as the bundle's drive-bridge.sh does, with
// drive-bridge-access.sh's bridge_tls_ensure.

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/process_runner.hpp"
#include "mount/mount_watchdog.hpp"
#include "mount/webdav/webdav_drive.hpp"
#include "platform/main_executor.hpp"
#include "tests/mount/mount_test_support.hpp"
#include "tests/mount/scripted_bridge_runner.hpp"
#include "tests/support/test_processes.hpp"
#include "tests/support/test_support.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

const std::string kMountPoint = NB_TEST_VOLUMES "/127.0.0.1";
const std::string kAccessScript =
    std::string(NB_BUNDLE_DIR) + "/Resources/scripts/drive-bridge-access.sh";
const std::string kFaketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

// What the bridge's start does to its certificates in `stateDir`: bridge_tls_ensure, under a
// clock moved by `offset` (libfaketime's "-4018d" and the like; empty: this computer's). Its
// complaint, empty when the set is sound. Only the shell's children see the moved clock: the
// test's sanitized programs refuse a preloaded library.
std::string ensureBridgeTls(const std::string& stateDir, const std::string& offset = {}) {
    std::string script;
    if (!offset.empty())
        script = "export LD_PRELOAD=" + test::shellWord(kFaketime) +
                 " FAKETIME=" + test::shellWord(offset) + "\n";
    script +=
        ". " + test::shellWord(kAccessScript) + "\nbridge_tls_ensure || echo \"$bridge_error\"";
    auto run = ProcessRunner::run(
        "/bin/bash", {"-c", script},
        processEnvironment({{"NIMBREL_STORAGE_BRIDGE_STATE_DIR", stateDir}}), 120s);
    return run.status == 0
               ? run.output
               : "status " + std::to_string(run.status.value_or(-1)) + ": " + run.output;
}

std::vector<std::string> splitNul(const std::string& raw) {
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < raw.size()) {
        std::size_t end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        args.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

// The rclone processes that serve a mount of `url` (its --devname).
std::vector<pid_t> rcloneMounts(const std::string& url) {
    std::vector<pid_t> pids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto args = splitNul(test::readFile(entry.path() / "cmdline"));
        for (std::size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == "--devname" && args[i + 1] == url) pids.push_back(std::stoi(name));
    }
    return pids;
}

class WebDAVHealingTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (watchdog) watchdog->stop();
        EXPECT_TRUE(test::settleWorkers(executor, 120s));
        watchdog.reset();
        while (::umount2(kMountPoint.c_str(), MNT_DETACH) == 0) {
        }
        for (pid_t pid : rcloneMounts(url)) ::kill(pid, SIGKILL);
    }

    // Runs the watchdog, moving its clock a second for every 100 ms of real time, until `done`
    // holds or `limit` of real time has passed. Returns done().
    bool healUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            executor.advance(1s);
            executor.runUntilIdle();
            std::this_thread::sleep_for(100ms);
        }
        return true;
    }

    bool sawCause(MountProbeResult::Kind kind) const {
        return std::any_of(changes.begin(), changes.end(), [&](const MountHealth& h) {
            return h.kind == MountHealth::Kind::recovering && h.cause.kind == kind;
        });
    }

    ManualClock clock;
    ManualExecutor executor{clock};
    std::vector<MountHealth> changes;
    std::unique_ptr<MountWatchdog> watchdog;
    std::string url;
};

// A bucket paused 45 s, then the bridge killed; the bridge stopped (SIGSTOP); the drive's rclone
// killed: each time the save made meanwhile reaches the bucket with no one's help, and the
// watchdog never gives up.
TEST_F(WebDAVHealingTest, SavesArriveThroughAPausedBucketAKilledOrStoppedBridgeAndADeadMount) {
    NB_REQUIRE_REALMOUNT();
    test::RcloneS3Bridge bridge;
    if (!bridge.unavailable().empty()) GTEST_SKIP() << bridge.unavailable();
    url = "https://127.0.0.1:" + std::to_string(bridge.port()) + "/";
    auto runner = test::bridgeRunner([&](std::stop_token) { return bridge.startBridge(); });
    WebDAVDriveConfig config;
    config.bridgePort = bridge.port();
    config.tls = bridge.tls().client();
    config.rclonePath = *test::findProgram("rclone");
    config.cacheDirectory = std::string(NB_TEST_VOLUMES) + "/.cache/healing";
    config.unsentFilesDirectory = std::string(NB_TEST_VOLUMES) + "/unsent";
    config.bridge = runner;
    config.bridgeStartWait = 30s;
    auto drive = std::make_shared<WebDAVDrive>(config);
    ASSERT_EQ(drive->mount({}), kMountPoint);
    watchdog = std::make_unique<MountWatchdog>(
        executor, drive, [this](const MountHealth& h) { changes.push_back(h); });
    watchdog->start();
    ASSERT_TRUE(healUntil([&] { return watchdog->health() == MountHealth::healthy(); }, 60s));

    auto arrived = [&](const std::string& name) {
        const auto objects = bridge.objects();
        return std::find(objects.begin(), objects.end(), name) != objects.end();
    };
    auto save = [&](const std::string& name) {
        test::writeFile(kMountPoint + "/" + name, "saved as " + name + "\n");
    };

    auto healthy = [&] { return watchdog->health() == MountHealth::healthy(); };
    // The bucket pauses for 45 s (its whole process group: moto may run under a wrapper); the
    // bridge is killed right after it comes back.
    ASSERT_EQ(::kill(-bridge.bucketPid(), SIGSTOP), 0);
    save("paused.txt");
    healUntil([] { return false; }, 45s);
    ASSERT_EQ(::kill(-bridge.bucketPid(), SIGCONT), 0);
    EXPECT_TRUE(watchdog->isRunning());
    const pid_t killed = bridge.bridgePid();
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    EXPECT_TRUE(healUntil(
        [&] {
            return arrived("paused.txt") && sawCause(MountProbeResult::Kind::bridgeDown) &&
                   runner->starts >= 1 && healthy();
        },
        300s));

    // The bridge stops without ending: it is ended and started again.
    const pid_t stopped = bridge.bridgePid();
    ASSERT_EQ(::kill(stopped, SIGSTOP), 0);
    save("stopped.txt");
    EXPECT_TRUE(healUntil(
        [&] {
            return arrived("stopped.txt") && sawCause(MountProbeResult::Kind::bridgeSilent) &&
                   runner->restarts >= 1 && healthy();
        },
        300s));
    EXPECT_FALSE(test::isRunning(stopped));

    // The drive's rclone dies with a save still in its write cache: the drive is detached,
    // mounted again, and the new mount sends it.
    save("orphaned.txt");
    for (pid_t pid : rcloneMounts(url)) ::kill(pid, SIGKILL);
    EXPECT_TRUE(healUntil(
        [&] {
            struct stat info {};
            return arrived("orphaned.txt") && ::stat(kMountPoint.c_str(), &info) == 0 &&
                   sawCause(MountProbeResult::Kind::mountDead) && healthy();
        },
        300s));
    EXPECT_EQ(test::readFile(kMountPoint + "/orphaned.txt"), "saved as orphaned.txt\n");

    EXPECT_TRUE(watchdog->isRunning());
    EXPECT_TRUE(std::none_of(changes.begin(), changes.end(), [](const MountHealth& h) {
        return h.kind == MountHealth::Kind::repeatedFailure;
    }));
}

// The bridge's certificates change under the mounted drive, whose rclone holds the old authority
// and client certificate in memory and so fails every upload ("x509: certificate signed by
// unknown authority"), while a fresh check of the files passes: a renewal (a new authority, the
// bridge restarted on it), and a bridge serving a set that is past its end (made 11 years ago) or
// not valid yet (made 3 days ahead). Each time the watchdog names the cause as ours (stale
// certificates, never another program on the port), the bridge's start remakes what is out of
// date, the drive is remounted once its write cache has drained as far as it can, and the save
// made meanwhile reaches the bucket with no one's help.
TEST_F(WebDAVHealingTest, SavesArriveWhenTheCertificatesChangeUnderTheMountedDrive) {
    NB_REQUIRE_REALMOUNT();
    if (!std::filesystem::exists(kFaketime))
        GTEST_SKIP() << "libfaketime is not installed (apt install faketime)";
    test::RcloneS3Bridge bridge;
    if (!bridge.unavailable().empty()) GTEST_SKIP() << bridge.unavailable();
    url = "https://127.0.0.1:" + std::to_string(bridge.port()) + "/";
    const std::string state = bridge.tls().stateDir();
    // The bridge's start: its certificates made or remade as the script does, then served.
    auto start = [&](std::stop_token) -> std::optional<std::string> {
        if (auto why = ensureBridgeTls(state); !why.empty()) return why;
        return bridge.startBridge();
    };
    // The bridge ended and started again on what is now in its folder.
    auto restartOn = [&](const std::function<std::optional<std::string>()>& startAgain) {
        const pid_t ended = bridge.bridgePid();
        ::kill(ended, SIGKILL);
        // Gone first: a start that still finds it running would leave it be.
        test::waitUntil([&] { return !test::isRunning(ended); });
        return startAgain();
    };
    auto runner = test::bridgeRunner(start);
    runner->onRestart = [&](int, std::stop_token stop) {
        return restartOn([&] { return start(stop); });
    };
    ASSERT_EQ(restartOn([&] { return start({}); }), std::nullopt);

    WebDAVDriveConfig config;
    config.bridgePort = bridge.port();
    config.tls = bridge.tls().client();
    config.rclonePath = *test::findProgram("rclone");
    config.cacheDirectory = std::string(NB_TEST_VOLUMES) + "/.cache/certificates";
    config.unsentFilesDirectory = std::string(NB_TEST_VOLUMES) + "/unsent";
    config.mountedTlsRecord = state + "/drive-mount-tls";
    config.bridge = runner;
    config.bridgeStartWait = 30s;
    // An unmount's own wait, far longer than the test: the remount must not wait that long for
    // uploads that can't go through until it is done.
    config.drainStallLimit = 10min;
    auto drive = std::make_shared<WebDAVDrive>(config);
    ASSERT_EQ(drive->mount({}), kMountPoint);
    watchdog = std::make_unique<MountWatchdog>(
        executor, drive, [this](const MountHealth& h) { changes.push_back(h); });
    watchdog->start();
    auto healthy = [&] { return watchdog->health() == MountHealth::healthy(); };
    ASSERT_TRUE(healUntil(healthy, 60s));

    struct Case {
        std::string name;
        std::string clock;  // the clock the served set is made at
    } const cases[] = {
        {"renewed", ""},
        {"past its end", "-4018d"},
        {"not valid yet", "+3d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        changes.clear();
        // The folder listed, as a program saving into it has it: a new name is then looked up in
        // that listing, not asked of the bridge, which the mount can no longer verify.
        for (const auto& entry : std::filesystem::directory_iterator(kMountPoint)) (void)entry;
        // A new authority and both certificates, as the bridge's start makes them at that clock,
        // served by a bridge started on them.
        std::filesystem::remove(state + "/bridge-tls/ca.pem");
        ASSERT_EQ(ensureBridgeTls(state, c.clock), "");
        const auto served = test::readFile(state + "/bridge-tls/ca.pem");
        ASSERT_EQ(restartOn([&] { return bridge.startBridge(); }), std::nullopt);
        const std::string name = "certificates " + c.name + ".txt";
        {
            std::ofstream save(kMountPoint + "/" + name);
            save << "saved as " << name << "\n";
            save.close();
            ASSERT_TRUE(save.good()) << "can't save " << name << ": " << std::strerror(errno);
        }
        EXPECT_TRUE(healUntil(
            [&] {
                const auto objects = bridge.objects();
                return std::find(objects.begin(), objects.end(), name) != objects.end() &&
                       sawCause(MountProbeResult::Kind::certificatesStale) && healthy();
            },
            300s));
        // Ours, each time: never another program holding the port.
        for (const auto& h : changes) {
            if (h.kind == MountHealth::Kind::recovering) {
                EXPECT_EQ(h.cause.kind, MountProbeResult::Kind::certificatesStale)
                    << h.cause.description();
            }
        }
        // A set that is out of date by this computer's clock was made again by the bridge's
        // start; a sound renewal was kept.
        EXPECT_EQ(test::readFile(state + "/bridge-tls/ca.pem") != served, !c.clock.empty());
    }
    EXPECT_TRUE(watchdog->isRunning());
}

}  // namespace
}  // namespace nimbrel
