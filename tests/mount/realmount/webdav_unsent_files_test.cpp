// A file saved in the WebDAV drive moments before it goes (an unmount, a detach, the uninstall)
// reaches the bridge or is kept and named; no bare mount point is left to take saves, and no mount
// hides files.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "core/process_runner.hpp"
#include "mount/webdav/webdav_drive.hpp"
#include "mount/webdav/write_cache.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf8.hpp"
#include "tests/mount/realmount/webdav_realmount_support.hpp"
#include "tests/support/test_processes.hpp"
#include "tests/support/test_support.hpp"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string& kMountPoint = test::kWebDAVMountPoint;
const std::string kCache = NB_TEST_VOLUMES "/.cache/nimbrel-storage/webdav";

// The drive's bridge for these tests, serving a folder of its own.
std::unique_ptr<test::RcloneWebDAVServer> startBridge() {
    return std::make_unique<test::RcloneWebDAVServer>();
}

using test::hasLine;

class WebDAVUnsentFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        NB_REQUIRE_REALMOUNT();
        fs::remove_all(kCache);
        logMark_ = test::mountLogLines().size();
    }
    void TearDown() override {
        ::umount2(kMountPoint.c_str(), MNT_DETACH);
        for (pid_t pid : test::webDAVMountDaemons()) ::kill(pid, SIGKILL);
    }
    std::vector<std::string> logSince() const { return test::mountLogMessagesSince(logMark_); }
    static void save(const std::string& name, const std::string& content) {
        test::writeFile(kMountPoint + "/" + name, content);
        // A save, then the unmount a moment later: the upload is still to come (rclone sends a
        // closed file 5 s after its last write).
        std::this_thread::sleep_for(1s);
    }
    std::size_t logMark_ = 0;
    test::TempDir home_;
};

TEST_F(WebDAVUnsentFilesTest, AnUnmountWaitsForTheSaveToReachTheBridge) {
    auto bridge = startBridge();
    ASSERT_TRUE(bridge->ready());
    WebDAVDrive drive(test::webDAVDriveOn(*bridge, kCache, home_ / "unsent"));
    ASSERT_EQ(drive.mount({}), kMountPoint);
    fs::create_directory(kMountPoint + "/notes");
    save("notes/saved just now.txt", "the last edit\n");

    drive.unmount({});
    EXPECT_FALSE(drive.isMounted());
    EXPECT_EQ(test::readFile(bridge->dir() / "notes/saved just now.txt"), "the last edit\n");
    EXPECT_EQ(drive.lastError(), std::nullopt);
    EXPECT_FALSE(fs::exists(home_ / "unsent"));
    EXPECT_TRUE(hasLine(logSince(),
                        "webdav: waiting for 1 file to reach the bucket: "
                        "notes/saved just now.txt"));
    // Nothing is left to take saves meant for the drive.
    EXPECT_FALSE(fs::exists(kMountPoint));
}

TEST_F(WebDAVUnsentFilesTest, WhatCantBeSentIsKeptAsideAndNamed) {
    auto bridge = startBridge();
    ASSERT_TRUE(bridge->ready());
    auto config = test::webDAVDriveOn(*bridge, kCache, home_ / "unsent");
    config.drainStallLimit = 3s;
    WebDAVDrive drive(config);
    ASSERT_EQ(drive.mount({}), kMountPoint);
    test::writeFile(kMountPoint + "/sent before.txt", "already there\n");
    // On the bridge, and its record clean: rclone says the upload is through only after the
    // bridge has the whole file, and a bridge stopped in between would leave it unsent too.
    ASSERT_TRUE(test::waitUntil(
        [&] {
            return fs::exists(bridge->dir() / "sent before.txt") && unsentFiles(kCache).empty();
        },
        60s));
    fs::create_directory(kMountPoint + "/sub dir");
    // Listed while the bridge answers: a folder rclone has not listed takes no new file.
    EXPECT_TRUE(fs::is_empty(kMountPoint + "/sub dir"));
    bridge->stop();
    save("sub dir/report, final.txt", "can't be sent\n");

    drive.unmount({});
    EXPECT_FALSE(drive.isMounted());
    ASSERT_TRUE(fs::is_directory(home_ / "unsent")) << drive.lastError().value_or("");
    std::vector<fs::path> folders;
    for (const auto& entry : fs::directory_iterator(home_ / "unsent")) folders.push_back(entry);
    ASSERT_EQ(folders.size(), 1u);
    const std::string kept = folders[0] / "sub dir/report, final.txt";
    EXPECT_EQ(test::readFile(kept), "can't be sent\n");
    ASSERT_TRUE(drive.lastError());
    EXPECT_NE(
        drive.lastError()->find("kept in " + folders[0].string() + ":\nsub dir/report, final.txt"),
        std::string::npos)
        << *drive.lastError();
    EXPECT_TRUE(hasLine(logSince(),
                        "webdav: kept sub dir/report, final.txt, which never reached "
                        "the bucket, as " +
                            kept));
    // The cache no longer holds it, so no later mount sends a file the user now keeps elsewhere.
    EXPECT_TRUE(unsentFiles(kCache).empty());
    EXPECT_FALSE(fs::exists(kMountPoint));
}

// A drive whose rclone is gone can't drain: the cache keeps the file, and the next mount sends it.
TEST_F(WebDAVUnsentFilesTest, ADetachedDeadDriveLeavesItsFilesToTheNextMount) {
    auto bridge = startBridge();
    ASSERT_TRUE(bridge->ready());
    WebDAVDrive drive(test::webDAVDriveOn(*bridge, kCache, home_ / "unsent"));
    ASSERT_EQ(drive.mount({}), kMountPoint);
    test::writeFile(kMountPoint + "/written before the crash.txt", "kept in the cache\n");
    for (pid_t pid : test::webDAVMountDaemons()) ::kill(pid, SIGKILL);
    struct stat info {};
    ASSERT_TRUE(test::waitUntil(
        [&] { return ::stat(kMountPoint.c_str(), &info) != 0 && errno == ENOTCONN; }, 10s));

    drive.unmount({});
    EXPECT_FALSE(drive.isMounted());
    EXPECT_FALSE(fs::exists(kMountPoint));
    EXPECT_TRUE(hasLine(logSince(),
                        "webdav: 1 file wait in the write cache for the bucket; the "
                        "next mount of the drive sends them: written before the "
                        "crash.txt"));
    EXPECT_FALSE(fs::exists(home_ / "unsent"));

    ASSERT_EQ(drive.mount({}), kMountPoint);
    EXPECT_TRUE(test::waitUntil(
        [&] { return fs::exists(bridge->dir() / "written before the crash.txt"); }, 60s));
    drive.unmount({});
    EXPECT_EQ(test::readFile(bridge->dir() / "written before the crash.txt"),
              "kept in the cache\n");
}

TEST_F(WebDAVUnsentFilesTest, NoMountHidesFilesSavedInTheBareFolder) {
    auto bridge = startBridge();
    ASSERT_TRUE(bridge->ready());
    WebDAVDrive drive(test::webDAVDriveOn(*bridge, kCache, home_ / "unsent"));
    ASSERT_TRUE(fs::create_directories(kMountPoint));
    test::writeFile(kMountPoint + "/saved meanwhile.txt", "on the home disk\n");
    try {
        drive.mount({});
        ADD_FAILURE() << "mounted over a folder with files";
    } catch (const DriveMountError& e) {
        EXPECT_EQ(e.kind(), DriveMountError::Kind::mountFailed);
        EXPECT_EQ(e.text(), kMountPoint +
                                " holds files (saved meanwhile.txt), which the drive would hide: "
                                "move them out, then open the drive again.");
    }
    EXPECT_FALSE(drive.isMounted());
    EXPECT_EQ(test::readFile(kMountPoint + "/saved meanwhile.txt"), "on the home disk\n");
}

// The uninstall as the user runs it, with the built program installed in `home`/prefix (a
// launcher that runs the bundle's), the drive's bridge on `bridge`'s port.
ProcessResult runUninstall(const test::TempDir& home, const test::RcloneWebDAVServer& bridge,
                           const char* drainSeconds) {
    const std::string bin = home / "prefix/bin";
    fs::create_directories(bin);
    test::writeFile(bin + "/nimbrel-storage",
                    "#!/bin/sh\nexec '" NB_BUNDLE_DIR "/bin/nimbrel-storage' \"$@\"\n", 0755);
    return ProcessRunner::run(
        "/bin/bash",
        {std::string(NB_TEST_FIXTURES) + "/../../scripts/uninstall.sh", "--prefix", home / "prefix",
         "--manifest", home / "no-manifest"},
        Environment{{"HOME", home.path()},
                    {"PATH", "/usr/bin:/bin"},
                    {"XDG_CACHE_HOME", home / ".cache"},
                    {"XDG_CONFIG_HOME", home / ".config"},
                    {"XDG_RUNTIME_DIR", home / "run"},
                    {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
                    {"NIMBREL_STORAGE_VOLUMES_DIR", NB_TEST_VOLUMES},
                    {"NIMBREL_STORAGE_INSTANCE_DIR", home / "instance"},
                    {"NIMBREL_STORAGE_LOG_DIR", home / "log"},
                    {"NIMBREL_STORAGE_UNSENT_DIR", home / "Nimbrel Drive unsent files"},
                    {"NIMBREL_STORAGE_BRIDGE_PORT", std::to_string(bridge.port())},
                    {"NIMBREL_STORAGE_DRAIN_SECONDS", drainSeconds}},
        240s);
}

// The one folder of kept files under `home`.
std::vector<fs::path> keptFolders(const test::TempDir& home) {
    std::vector<fs::path> folders;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(home / "Nimbrel Drive unsent files", ec))
        folders.push_back(entry);
    return folders;
}

// The uninstall unmounts the drive and deletes its cache: a file saved a second before is in the
// bucket, or kept and named, never gone.
TEST_F(WebDAVUnsentFilesTest, TheUninstallLosesNoSave) {
    for (const bool bridgeRuns : {true, false}) {
        SCOPED_TRACE(bridgeRuns ? "the bridge runs" : "the bridge is gone");
        test::TempDir home;
        const std::string cache = home / ".cache/nimbrel-storage/webdav";
        auto bridge = startBridge();
        ASSERT_TRUE(bridge->ready());
        auto config = test::webDAVDriveOn(*bridge, kCache, home / "unused");
        config.cacheDirectory = cache;
        WebDAVDrive drive(config);
        ASSERT_EQ(drive.mount({}), kMountPoint);
        EXPECT_TRUE(fs::is_empty(kMountPoint));  // listed, so it takes a new file offline
        if (!bridgeRuns) bridge->stop();
        save("saved just now.txt", "the last edit\n");

        auto run = runUninstall(home, *bridge, bridgeRuns ? "60" : "3");
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_FALSE(drive.isMounted()) << run.output;
        EXPECT_FALSE(fs::exists(kMountPoint)) << run.output;
        EXPECT_NE(run.output.find("Unmounted Nimbrel Drive (" + kMountPoint + ").\n"),
                  std::string::npos)
            << run.output;
        if (bridgeRuns) {
            EXPECT_EQ(test::readFile(bridge->dir() / "saved just now.txt"), "the last edit\n")
                << run.output;
            // Waited for by name, unless rclone sent it (5 s after the save) before the
            // uninstall first looked, as a loaded machine may make it.
            const bool waited = run.output.find("Waiting for 1 file of Nimbrel Drive to reach the "
                                                "bucket: saved just now.txt") != std::string::npos;
            EXPECT_TRUE(waited || run.output.find("Waiting for") == std::string::npos)
                << run.output;
            EXPECT_FALSE(fs::exists(home / "Nimbrel Drive unsent files")) << run.output;
            EXPECT_FALSE(fs::exists(home / ".cache/nimbrel-storage")) << run.output;
            continue;
        }
        auto folders = keptFolders(home);
        ASSERT_EQ(folders.size(), 1u) << run.output;
        const std::string kept = folders[0] / "saved just now.txt";
        EXPECT_EQ(test::readFile(kept), "the last edit\n");
        EXPECT_NE(run.output.find("Kept saved just now.txt, which never reached the bucket, as " +
                                  kept + "\n"),
                  std::string::npos)
            << run.output;
        EXPECT_FALSE(fs::exists(home / ".cache/nimbrel-storage")) << run.output;
    }
}

// A program holding the drive keeps it mounted: the uninstall says so and what to do, and
// leaves the cache and the rest as they are. A drive detached lazily while its rclone mount
// still serves a program is ended before anything of its cache moves.
TEST_F(WebDAVUnsentFilesTest, TheUninstallMovesNothingOfADriveStillServed) {
    for (const bool detached : {false, true}) {
        SCOPED_TRACE(detached ? "detached lazily" : "held busy");
        test::TempDir home;
        const std::string cache = home / ".cache/nimbrel-storage/webdav";
        auto bridge = startBridge();
        ASSERT_TRUE(bridge->ready());
        auto config = test::webDAVDriveOn(*bridge, kCache, home / "unused");
        config.cacheDirectory = cache;
        config.drainStallLimit = 3s;
        WebDAVDrive drive(config);
        ASSERT_EQ(drive.mount({}), kMountPoint);
        EXPECT_TRUE(fs::is_empty(kMountPoint));
        bridge->stop();
        save("name\nwith a break.txt", "the last edit\n");
        // A program with a file of the drive open.
        UniqueFd held(
            ::open((kMountPoint + "/name\nwith a break.txt").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_GE(held.get(), 0);
        if (detached) {
            ASSERT_EQ(::umount2(kMountPoint.c_str(), MNT_DETACH), 0);
        }

        auto run = runUninstall(home, *bridge, "3");
        if (!detached) {
            EXPECT_EQ(run.status, 1) << run.output;
            EXPECT_TRUE(drive.isMounted()) << run.output;
            EXPECT_EQ(run.output.find("Unmounted"), std::string::npos) << run.output;
            EXPECT_NE(run.output.find("Nimbrel Drive is still mounted at " + kMountPoint),
                      std::string::npos)
                << run.output;
            EXPECT_NE(run.output.find("Close the files and folders open in it"), std::string::npos)
                << run.output;
            EXPECT_NE(run.output.find("Nothing more was removed."), std::string::npos)
                << run.output;
            EXPECT_EQ(unsentFiles(cache).size(), 1u) << run.output;
            EXPECT_TRUE(keptFolders(home).empty()) << run.output;
            held.reset();
            drive.unmount({});
            continue;
        }
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_TRUE(test::webDAVMountDaemons().empty()) << run.output;
        EXPECT_NE(run.output.find("Ended the rclone mount of the detached drive."),
                  std::string::npos)
            << run.output;
        auto folders = keptFolders(home);
        ASSERT_EQ(folders.size(), 1u) << run.output;
        const std::string kept = folders[0] / "name\nwith a break.txt";
        EXPECT_EQ(test::readFile(kept), "the last edit\n");
        EXPECT_NE(run.output.find("Kept name\\nwith a break.txt, which never reached the bucket, "
                                  "as " +
                                  escapedName(kept) + "\n"),
                  std::string::npos)
            << run.output;
    }
}

}  // namespace
}  // namespace nimbrel
