// The WebDAV drive's write cache on a nearly full disk: rclone sends what a save that ran out of
// room had written, over the bucket's good copy, so the drive takes no saves until space returns.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "mount/webdav/upload_watch.hpp"
#include "mount/webdav/webdav_drive.hpp"
#include "tests/mount/realmount/webdav_realmount_support.hpp"
#include "tests/support/test_processes.hpp"
#include "tests/support/test_support.hpp"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string& kMountPoint = test::kWebDAVMountPoint;
// A small disk of the cache's own, so that filling it touches nothing else.
const std::string kDisk = NB_TEST_VOLUMES "/.small-disk";
const std::string kCache = kDisk + "/webdav";
constexpr std::uint64_t MB = 1000 * 1000;

std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(random());
    return bytes;
}

std::uint64_t freeBytes(const std::string& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return 0;
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

// Saves `content` as `cp` does (open with O_TRUNC, write in pieces, close): "" when it went
// through, else the first error.
std::string save(const std::string& path, const std::string& content) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::string("open: ") + std::strerror(errno);
    std::string error;
    for (std::size_t at = 0; at < content.size() && error.empty();) {
        auto n = ::write(fd, content.data() + at,
                         std::min<std::size_t>(128 * 1024, content.size() - at));
        if (n < 0)
            error = std::string("write: ") + std::strerror(errno);
        else
            at += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && error.empty()) error = std::string("close: ") + std::strerror(errno);
    return error;
}

using test::hasLine;

// A bridge that holds "listed.bin" (`known_`), a drive on it whose write cache has a small disk
// of its own, and "from elsewhere.bin" (`late_`), which the bucket gets once the drive has listed
// its folder (saved from another computer).
class WebDAVCacheSpaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        NB_REQUIRE_REALMOUNT();
        fs::create_directories(kDisk);
        ASSERT_EQ(::mount("nbsmall", kDisk.c_str(), "tmpfs", 0, "size=16m,mode=0700"), 0)
            << std::strerror(errno);
        logMark_ = test::mountLogLines().size();
        bridge_ = std::make_unique<test::RcloneWebDAVServer>();
        ASSERT_TRUE(bridge_->ready());
        known_ = randomBytes(5 << 20, 1);
        late_ = randomBytes(5 << 20, 2);
        test::writeFile(bridge_->dir() / "listed.bin", known_);
    }
    void TearDown() override {
        ::umount2(kMountPoint.c_str(), MNT_DETACH);
        for (pid_t pid : test::webDAVMountDaemons()) ::kill(pid, SIGKILL);
        ::umount2(kDisk.c_str(), MNT_DETACH);
    }
    WebDAVDriveConfig driveConfig() const {
        return test::webDAVDriveOn(*bridge_, kCache, home_ / "unsent");
    }
    void saveFromElsewhere() const {
        test::writeFile(bridge_->dir() / "from elsewhere.bin", late_);
    }
    // Fills the cache's disk up to `left` bytes free.
    static void fillDiskLeaving(std::uint64_t left) {
        test::writeFile(kDisk + "/filler", std::string(freeBytes(kDisk) - left, '\0'));
    }
    // Whatever rclone would send, it has sent once the cache has drained: the bucket's copies are
    // as they were, and the new file never reached it.
    void expectBucketCopiesKept() const {
        EXPECT_TRUE(test::readFile(bridge_->dir() / "listed.bin") == known_);
        EXPECT_TRUE(test::readFile(bridge_->dir() / "from elsewhere.bin") == late_)
            << fs::file_size(bridge_->dir() / "from elsewhere.bin") << " bytes";
        EXPECT_FALSE(fs::exists(bridge_->dir() / "new.bin"));
    }
    std::size_t logMark_ = 0;
    test::TempDir home_;
    std::unique_ptr<test::RcloneWebDAVServer> bridge_;
    std::string known_, late_;
};

// A new version of a file the drive lists, of one only the bucket has listed yet (saved from
// another computer), and a new file, each saved with 2.5 MB left on the cache's disk: none of
// them reaches the bucket, whose copies stay as they were; the user is told, and once space is
// back the drive takes saves again.
TEST_F(WebDAVCacheSpaceTest, ASaveThatCantFitNeverReplacesTheBucketsCopy) {
    auto config = driveConfig();
    config.cacheSpace = {.floor = 4 * MB, .margin = 2 * MB};
    WebDAVDrive drive(config);
    ASSERT_EQ(drive.mount({}), kMountPoint);
    EXPECT_EQ(drive.probe(1s, {}), MountProbeResult::healthy());
    ASSERT_TRUE(fs::exists(kMountPoint + "/listed.bin"));
    saveFromElsewhere();

    const std::uint64_t left = 2600 * 1000;
    ASSERT_GT(freeBytes(kDisk), left + MB);
    fillDiskLeaving(left);

    // The health check finds the disk nearly full, and its cure makes the drive read-only.
    auto low = drive.probe(1s, {});
    EXPECT_EQ(low.kind, MountProbeResult::Kind::cacheDiskLow) << low.description();
    EXPECT_TRUE(low.detail.starts_with("2.")) << low.detail;
    if (low.kind == MountProbeResult::Kind::cacheDiskLow) {
        EXPECT_TRUE(drive.spaceWantsReadOnly());
        EXPECT_EQ(drive.remountForSpace(drive.spaceWantsReadOnly(), {}), kMountPoint);
    }
    EXPECT_TRUE(hasLine(test::mountLogMessagesSince(logMark_), "webdav: mounted read-only: 2."));

    const std::string version = randomBytes(5 << 20, 3);
    for (const char* name : {"listed.bin", "from elsewhere.bin", "new.bin"})
        EXPECT_NE(save(kMountPoint + "/" + name, version), "") << name;

    // Space returns: the drive takes saves again.
    fs::remove(kDisk + "/filler");
    auto back = drive.probe(1s, {});
    EXPECT_EQ(back.kind, MountProbeResult::Kind::cacheDiskLow) << back.description();
    EXPECT_FALSE(drive.spaceWantsReadOnly());
    EXPECT_EQ(drive.remountForSpace(drive.spaceWantsReadOnly(), {}), kMountPoint);
    EXPECT_EQ(drive.probe(1s, {}), MountProbeResult::healthy());
    EXPECT_EQ(save(kMountPoint + "/fits.txt", "saved once space was back\n"), "");
    EXPECT_TRUE(hasLine(test::mountLogMessagesSince(logMark_),
                        "webdav: Nimbrel Drive takes saves again: "));

    drive.unmount({});
    EXPECT_EQ(drive.lastError(), std::nullopt);
    expectBucketCopiesKept();
    EXPECT_EQ(test::readFile(bridge_->dir() / "fits.txt"), "saved once space was back\n");
}

// A save larger than what is left above the floor still runs out of room: what it wrote is taken
// out of the cache before rclone sends it, kept and named, and the bucket's copy stays.
TEST_F(WebDAVCacheSpaceTest, WhatASaveCutShortWroteIsKeptNotSent) {
    auto config = driveConfig();
    config.logFile = home_ / "webdav-mount.log";
    config.cacheSpace = {.floor = 0, .margin = 0};
    // As the application follows the drive's log while it is mounted.
    UploadWatch watch({config.logFile, 100ms});
    WebDAVDrive* drivePtr = nullptr;
    watch.setEntryObserver([&](std::string_view entry) { drivePtr->keepCutShortSave(entry); });
    config.uploadWatch = std::shared_ptr<UploadWatch>(std::shared_ptr<void>(), &watch);
    WebDAVDrive drive(config);
    drivePtr = &drive;
    ASSERT_EQ(drive.mount({}), kMountPoint);
    ASSERT_TRUE(fs::exists(kMountPoint + "/listed.bin"));
    saveFromElsewhere();

    fillDiskLeaving(2600 * 1000);
    const std::string version = randomBytes(5 << 20, 3);
    // One after the other: taking one out of the cache makes room for the next. The listed file
    // comes last: rclone, failing to fill in the rest of it, keeps its copy open, and the disk
    // stays full until the drive is unmounted.
    for (const std::string name : {"from elsewhere.bin", "new.bin", "listed.bin"}) {
        EXPECT_NE(save(kMountPoint + "/" + name, version), "") << name;
        EXPECT_TRUE(test::waitUntil(
            [&] {
                return hasLine(test::mountLogMessagesSince(logMark_),
                               "webdav: saving " + name + " failed");
            },
            30s))
            << test::readFile(config.logFile);
    }
    drive.unmount({});
    expectBucketCopiesKept();
    std::vector<std::string> kept;
    if (fs::is_directory(home_ / "unsent"))
        for (const auto& entry : fs::recursive_directory_iterator(home_ / "unsent"))
            if (entry.is_regular_file()) kept.push_back(entry.path().filename());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{"from elsewhere.bin", "listed.bin", "new.bin"}));
    const auto lines = test::mountLogMessagesSince(logMark_);
    EXPECT_TRUE(hasLine(lines,
                        "webdav: saving new.bin failed, the disk of the write cache being full; "
                        "what was written is kept as " +
                            home_.path() + "/unsent/"));
}

}  // namespace
}  // namespace nimbrel
