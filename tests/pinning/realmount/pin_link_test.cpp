// The application's own pin road on a really mounted drive: links in the bucket decide where a
// path under the drive leads, and only one that stays on the drive reaches the pin script, as
// resolved.

#include <sys/mount.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "pinning/warmup_executor.hpp"
#include "tests/pinning/pinning_test_support.hpp"
#include "tests/support/test_support.hpp"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

TEST(PinLinkTest, OnlyPathsThatStayOnTheMountedDriveReachTheScript) {
    NB_REQUIRE_REALMOUNT();
    test::PinScriptFolder folder;
    const std::string drive = folder.mountPoint;
    ASSERT_EQ(::mount("nbdrive", drive.c_str(), "tmpfs", 0, "mode=0755"), 0);
    test::TempDir outside;
    test::writeFile(outside / "passwd", "root:x:0:0\n");
    fs::create_directories(drive + "/Projects/site");
    fs::create_directory_symlink(outside.path(), drive + "/link_out");
    fs::create_directory_symlink(drive + "/Projects", drive + "/shortcut");
    const std::string rootLink = folder.root / "RootLink";
    fs::create_directory_symlink("/", rootLink);
    const std::string plain = folder.root / "Plain";
    fs::create_directories(plain + "/site");

    struct Row {
        std::string mountPoint;
        std::string path;
        // The script's call, or empty when nothing may run.
        std::string call;
        // Why it may not.
        std::string refusal = {};
    };
    const Row rows[] = {
        {drive, drive + "/Projects/site", "check " + drive + "/Projects/site"},
        {drive, drive + "/shortcut/site", "check " + drive + "/Projects/site"},
        {drive, drive + "/link_out/passwd", "", "warmup path must be inside " + drive},
        // Neither is a mounted drive, so no path under them is on one.
        {rootLink, rootLink + "/etc/passwd", "", "the drive is not mounted at " + rootLink},
        {plain, plain + "/site", "", "the drive is not mounted at " + plain},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        ProcessRunnerWarmupExecutor executor(folder.script, row.mountPoint);
        auto before = folder.calls().size();
        auto result = executor.run(WarmupVerb::check, row.path, 0);
        auto calls = folder.calls();
        if (row.call.empty()) {
            EXPECT_EQ(result.status, ProcessRunnerWarmupExecutor::refusedStatus);
            EXPECT_EQ(result.output, row.refusal);
            EXPECT_EQ(calls.size(), before);
        } else {
            EXPECT_EQ(result.status, 0) << result.output;
            ASSERT_EQ(calls.size(), before + 1);
            EXPECT_EQ(calls.back(), row.call);
        }
    }
    ::umount2(drive.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace nimbrel
