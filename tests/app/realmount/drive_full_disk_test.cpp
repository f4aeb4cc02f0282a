// The WebDAV drive whose write cache's disk fills up, run as an ordinary account
// (tests/fixtures/app/drive-full-disk.sh): rclone would send what a save that ran out of room
// had written, over the bucket's good copy, so no save of a nearly full disk may change a bucket
// copy unless it saved a complete new version, and the user is told before the save.

#include <gtest/gtest.h>

#include <string>

#include "core/process_runner.hpp"
#include "tests/app/realmount/transcript.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(WebDAVDriveFullDisk, NoSaveOnANearlyFullCacheDiskReplacesABucketCopy) {
    if (const char* reason = std::getenv("NB_REALMOUNT_UNAVAILABLE")) GTEST_SKIP() << reason;
    auto run = ProcessRunner::run(
        "/bin/bash", {std::string(NB_TEST_FIXTURES) + "/app/drive-full-disk.sh", NB_BUNDLE_DIR},
        std::nullopt, 900s);
    if (run.status == 77) GTEST_SKIP() << run.output;
    SCOPED_TRACE(run.output);
    ASSERT_EQ(run.status, 0);
    const test::Transcript t(run.output);
    ASSERT_EQ(t["finished"], "yes");

    // The drive, its cache on a disk of its own, took a save while there was room.
    EXPECT_TRUE(contains(t["cache.disk"], "tmpfs")) << t["cache.disk"];
    EXPECT_EQ(t["first.save.exit"], "0");
    EXPECT_EQ(t["first.sent"], "0");
    EXPECT_EQ(t["late.put.exit"], "0");

    // Told before any save: the disk is nearly full and the drive is read-only.
    // 2.x MB: what the user's filler left.
    const auto left = std::stoull("0" + t["filled.free"]);
    EXPECT_TRUE(left >= 2'000'000 && left < 3'000'000) << left;
    EXPECT_TRUE(contains(t["warning"], "(2.")) << t["warning"];
    EXPECT_TRUE(contains(t["warning"], " MB free on the disk of Nimbrel Drive's write cache"))
        << t["warning"];
    EXPECT_TRUE(contains(t["warning"], "the drive is read-only")) << t["warning"];
    EXPECT_TRUE(contains(t["told"], "webdav: mounted read-only: 2.")) << t["told"];
    EXPECT_TRUE(contains(t["low.mount.options"], "ro,")) << t["low.mount.options"];

    // Each bucket copy is as it was, unless the save went through whole and the copy is the new
    // version. A save that didn't go through says so to the program that saved.
    const std::string version = t["version.sha"];
    ASSERT_EQ(version.size(), 64u);
    for (const std::string name : {"big.bin", "saved.bin", "late.bin", "new.bin"}) {
        SCOPED_TRACE(name);
        const std::string before = t["before." + name], after = t["after." + name];
        EXPECT_EQ(before == "missing", name == "new.bin") << before;
        if (t["save." + name + ".exit"] == "0")
            EXPECT_EQ(after, version);
        else
            EXPECT_EQ(after, before) << t["save." + name + ".error"];
    }

    // Room again: the drive says it takes saves and takes them, whole.
    EXPECT_EQ(t["back.told"], "0") << t["told"];
    EXPECT_TRUE(contains(t["back.mount.options"], "rw,")) << t["back.mount.options"];
    EXPECT_EQ(t["back.save.exit"], "0");
    EXPECT_EQ(t["back.sent"], "0");
}

}  // namespace
}  // namespace nimbrel
