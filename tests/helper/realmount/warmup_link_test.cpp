#include <sys/mount.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "core/mount_log.hpp"
#include "helper/helper_service.hpp"
#include "platform/once_slot.hpp"
#include "tests/support/test_support.hpp"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A path inside the mount point passes the lexical check; links in the bucket decide where it
// really leads. Only a path that stays on the mounted drive reaches the pin script, and the
// script gets it as resolved.
TEST(WarmupLinkTest, OnlyPathsThatStayOnTheMountedDriveReachTheScript) {
    NB_REQUIRE_REALMOUNT();
    test::TempDir scripts;
    test::writeScript(scripts / "drive-pin.sh", "#!/bin/bash\necho \"pinned $2\"\n");
    test::TempDir outside;
    test::writeFile(outside / "passwd", "root:x:0:0\n");
    const std::string drive = NB_TEST_VOLUMES "/NimbrelDrive";
    fs::create_directories(drive);
    ASSERT_EQ(::mount("nbdrive", drive.c_str(), "tmpfs", 0, "mode=0755"), 0);
    fs::create_directories(drive + "/Projects/site");
    fs::create_directory_symlink(outside.path(), drive + "/link_out");
    fs::create_directory_symlink(drive + "/Projects", drive + "/shortcut");
    // A mount point that is a link to the root, and a plain folder with nothing mounted on it.
    fs::create_directory_symlink("/", NB_TEST_VOLUMES "/RootLink");
    fs::create_directories(NB_TEST_VOLUMES "/Plain/site");

    JobTable jobs;
    auto service = std::make_shared<HelperService>(jobs, scripts.path(), Environment{});
    struct Row {
        std::string mountPoint;
        std::string path;
        // What the script prints, or empty when the helper must refuse.
        std::string pinned;
        // Why it refuses.
        std::string refusal = {};
    };
    const std::string notInside = "warmup path must be inside " + drive;
    const Row rows[] = {
        {drive, drive + "/Projects/site", drive + "/Projects/site"},
        {drive, drive + "/shortcut/site", drive + "/Projects/site"},
        {drive, drive + "/link_out/passwd", "", notInside},
        {drive, drive + "/link_out/../link_out/passwd", "", notInside},
        // Neither is a mounted drive, so no path under them is on one.
        {NB_TEST_VOLUMES "/RootLink", NB_TEST_VOLUMES "/RootLink/etc/passwd", "",
         "the drive is not mounted at " NB_TEST_VOLUMES "/RootLink"},
        {NB_TEST_VOLUMES "/Plain", NB_TEST_VOLUMES "/Plain/site", "",
         "the drive is not mounted at " NB_TEST_VOLUMES "/Plain"},
    };
    int id = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        HelperRequest request{"P-" + std::to_string(++id), HelperCommand::pin, {}, row.path, 2, {}};
        request.environment["NB_FSKIT_MOUNT"] = row.mountPoint;
        OnceSlot<std::string> reply;
        service->run(encodeHelperRequest(request),
                     [&](const std::string& data) { reply.set(data); });
        auto data = reply.waitFor(10s);
        auto response = decodeHelperResponse(data.value_or("")).value_or(HelperResponse{});
        if (row.pinned.empty())
            EXPECT_EQ(response,
                      (HelperResponse{64, "the helper rejected warmup.pin: " + row.refusal}));
        else
            EXPECT_EQ(response, (HelperResponse{0, "pinned " + row.pinned + "\n"}));
    }
    MountLog::flush();  // the job's last line, before the process ends
    ::umount2(drive.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace nimbrel
