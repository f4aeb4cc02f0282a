#include "mount/mount_point.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "core/helper_request_rules.hpp"
#include "core/paths.hpp"
#include "tests/support/test_support.hpp"

namespace nimbrel {
namespace {

TEST(MountPoint, VolumesFolderIsCreatedPrivateOnFirstNeed) {
    test::TempDir tmp;
    test::ScopedEnv env("NIMBREL_STORAGE_VOLUMES_DIR", tmp / "a/Volumes");
    EXPECT_EQ(ensureVolumesDirectory(), std::nullopt);
    EXPECT_EQ(test::fileMode(tmp / "a/Volumes"), 0700u);
    EXPECT_EQ(ensureVolumesDirectory(), std::nullopt);  // already there
    EXPECT_EQ(ensureMountPoint(tmp / "a/Volumes/NimbrelDrive"), std::nullopt);
    EXPECT_EQ(test::fileMode(tmp / "a/Volumes/NimbrelDrive"), 0700u);

    std::filesystem::remove_all(tmp / "a");
    std::filesystem::create_directories(tmp / "a");
    test::writeFile(tmp / "a/Volumes", "not a folder");
    EXPECT_EQ(ensureVolumesDirectory(), (tmp / "a/Volumes") + " is not a folder");
}

// A volumes folder or mount point someone could aim elsewhere is refused, and nothing is made
// through it.
TEST(MountPoint, RefusesPlacesThatAreLinksOrNotOurs) {
    struct Case {
        const char* name;
        std::function<void(const std::string& volumes, const std::string& elsewhere)> make;
        std::string why;  // after the volumes folder's or the mount point's path
        bool needsRoot = false;
    };
    const Case cases[] = {
        {"a linked volumes folder",
         [](const std::string& volumes, const std::string& elsewhere) {
             ASSERT_EQ(::symlink(elsewhere.c_str(), volumes.c_str()), 0);
         },
         " is a symbolic link, not a folder"},
        {"a volumes folder writable by group",
         [](const std::string& volumes, const std::string&) {
             ASSERT_EQ(::mkdir(volumes.c_str(), 0700), 0);
             ASSERT_EQ(::chmod(volumes.c_str(), 0770), 0);
         },
         " is writable by group or others"},
        {"a volumes folder writable by everyone",
         [](const std::string& volumes, const std::string&) {
             ASSERT_EQ(::mkdir(volumes.c_str(), 0700), 0);
             ASSERT_EQ(::chmod(volumes.c_str(), 01777), 0);
         },
         " is writable by group or others"},
        {"another user's volumes folder",
         [](const std::string& volumes, const std::string&) {
             ASSERT_EQ(::mkdir(volumes.c_str(), 0700), 0);
             ASSERT_EQ(::chown(volumes.c_str(), 65534, 65534), 0);
         },
         " belongs to another user", true},
        {"a link planted at the mount point",
         [](const std::string& volumes, const std::string& elsewhere) {
             ASSERT_EQ(::mkdir(volumes.c_str(), 0700), 0);
             ASSERT_EQ(::symlink(elsewhere.c_str(), (volumes + "/NimbrelDrive").c_str()), 0);
         },
         " is a symbolic link, not a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) continue;
        test::TempDir tmp;
        const std::string volumes = tmp / "Volumes";
        const std::string elsewhere = tmp / "elsewhere";
        ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
        test::ScopedEnv env("NIMBREL_STORAGE_VOLUMES_DIR", volumes);
        c.make(volumes, elsewhere);
        const std::string mountPoint = volumes + "/NimbrelDrive";
        const bool atMountPoint = std::string(c.name).find("mount point") != std::string::npos;
        EXPECT_EQ(ensureMountPoint(mountPoint), (atMountPoint ? mountPoint : volumes) + c.why);
        EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    }
}

// The mount table lists a mount by its resolved path: a home below a linked folder (/home linked
// to /var/home) or a linked home is resolved once, and mount point, rules and checks all use
// what it resolved to. The volumes folder itself is still never followed.
TEST(MountPoint, FoldersAboveTheVolumesFolderAreResolved) {
    struct Case {
        const char* name;
        const char* folder;  // made first
        const char* link;    // then made as a link to `target`
        const char* target;
        const char* volumes;
        const char* resolved;
    };
    const Case cases[] = {
        {"a home below a linked folder", "var/home/u", "home", "var/home", "home/u/Volumes",
         "var/home/u/Volumes"},
        {"a linked home", "data/u", "u", "data/u", "u/Volumes", "data/u/Volumes"},
        {"a link further up, with folders still to make", "disk", "mnt", "disk",
         "mnt/new/deeper/Volumes", "disk/new/deeper/Volumes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir tmp;
        std::filesystem::create_directories(tmp / c.folder);
        ASSERT_EQ(::symlink((tmp / c.target).c_str(), (tmp / c.link).c_str()), 0);
        test::ScopedEnv env("NIMBREL_STORAGE_VOLUMES_DIR", tmp / c.volumes);
        const std::string resolved = tmp / c.resolved;
        EXPECT_EQ(volumesDirectory(), resolved);
        const std::string mountPoint = volumePath("NimbrelDrive");
        EXPECT_EQ(mountPoint, resolved + "/NimbrelDrive");
        EXPECT_EQ(ensureMountPoint(mountPoint), std::nullopt);
        EXPECT_EQ(test::fileMode(resolved), 0700u);
        EXPECT_EQ(test::fileMode(mountPoint), 0700u);
        // The helper takes the mount point by the one spelling the application uses.
        EXPECT_TRUE(isValidMountPoint(mountPoint));
        EXPECT_FALSE(isValidMountPoint(tmp / (std::string(c.volumes) + "/NimbrelDrive")));
    }

    // The volumes folder itself a link below a linked home: still refused.
    test::TempDir tmp;
    std::filesystem::create_directories(tmp / "var/home/elsewhere");
    ASSERT_EQ(::symlink((tmp / "var/home").c_str(), (tmp / "home").c_str()), 0);
    ASSERT_EQ(::symlink((tmp / "var/home/elsewhere").c_str(), (tmp / "var/home/Volumes").c_str()),
              0);
    test::ScopedEnv env("NIMBREL_STORAGE_VOLUMES_DIR", tmp / "home/Volumes");
    EXPECT_EQ(ensureMountPoint(volumePath("NimbrelDrive")),
              tmp / "var/home/Volumes" + " is a symbolic link, not a folder");
    EXPECT_TRUE(std::filesystem::is_empty(tmp / "var/home/elsewhere"));
}

// A mount over files would hide them, outside any bucket; a bare mount point left after an
// unmount would take saves meant for the drive.
TEST(MountPoint, FilesAreNeverCoveredAndAnEmptyMountPointGoes) {
    test::TempDir tmp;
    test::ScopedEnv env("NIMBREL_STORAGE_VOLUMES_DIR", tmp / "Volumes");
    const std::string mountPoint = volumePath("127.0.0.1");
    ASSERT_EQ(ensureMountPoint(mountPoint), std::nullopt);
    EXPECT_EQ(refuseFolderWithFiles(mountPoint), std::nullopt);

    struct Case {
        std::vector<std::string> entries;  // a trailing "/" makes a folder
        std::string named;
    };
    for (const auto& c : std::vector<Case>{
             {{"report.txt"}, "report.txt"},
             {{"b.txt", "a.txt"}, "a.txt, b.txt"},
             {{".hidden"}, ".hidden"},
             {{"d/", "c.txt", "b.txt", "a.txt", "e.txt"}, "a.txt, b.txt, c.txt and 2 more"}}) {
        std::filesystem::remove_all(mountPoint);
        ASSERT_EQ(ensureMountPoint(mountPoint), std::nullopt);
        for (const auto& entry : c.entries) {
            if (entry.ends_with("/")) {
                std::filesystem::create_directory(mountPoint + "/" + entry);
            } else {
                test::writeFile(mountPoint + "/" + entry, "saved while the drive was away\n");
            }
        }
        EXPECT_EQ(refuseFolderWithFiles(mountPoint),
                  mountPoint + " holds files (" + c.named +
                      "), which the drive would hide: move them out, then open the drive again.");
        removeEmptyMountPoint(mountPoint);
        for (const auto& entry : c.entries)
            EXPECT_TRUE(std::filesystem::exists(mountPoint + "/" + entry)) << entry;
    }

    std::filesystem::remove_all(mountPoint);
    ASSERT_EQ(ensureMountPoint(mountPoint), std::nullopt);
    removeEmptyMountPoint(mountPoint);
    EXPECT_FALSE(std::filesystem::exists(mountPoint));
    removeEmptyMountPoint(mountPoint);  // already gone

    // Only a mount point in the volumes folder is ours to remove.
    const std::string elsewhere = tmp / "elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    removeEmptyMountPoint(elsewhere);
    EXPECT_TRUE(std::filesystem::is_directory(elsewhere));
}

}  // namespace
}  // namespace nimbrel
