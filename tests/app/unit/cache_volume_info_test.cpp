#include "app/cache_volume_info.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "platform/file_util.hpp"
#include "tests/support/test_support.hpp"

namespace nimbrel {
namespace {

// A mount table where the test's folder is an NFS share and a folder in it an exFAT stick.
class ProbeVolumeTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::writeFile(dir / "mountinfo",
                        "22 1 254:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
                        "40 22 0:50 / " + dir.path() +
                            " rw,relatime shared:9 - nfs4 server:/export rw,vers=4.2\n"
                            "41 40 8:17 / " + dir.path() +
                            "/stick rw,relatime shared:10 - exfat /dev/sdb1 rw\n");
        source.mountInfoPath = dir / "mountinfo";
    }
    test::TempDir dir;
    MountTableSource source;
};

TEST_F(ProbeVolumeTest, TheLongestMountPointHoldingTheNearestExistingFolderWins) {
    // A folder two levels below the share that does not exist yet: the share's facts.
    auto share = probeVolume(dir / "not/yet", source);
    ASSERT_TRUE(share);
    EXPECT_EQ(share->filesystemTypeName, "nfs4");
    EXPECT_FALSE(share->isLocal);
    EXPECT_EQ(share->volumeName, std::string(lastPathComponent(dir.path())));
    EXPECT_GT(share->freeBytes, 0);
    ASSERT_TRUE(share->totalBytes);
    EXPECT_GE(*share->totalBytes, share->freeBytes);
    EXPECT_EQ(share->warnings().size(), 1u);

    ::mkdir((dir / "stick").c_str(), 0700);
    auto stick = probeVolume(dir / "stick/cache", source);
    ASSERT_TRUE(stick);
    EXPECT_EQ(stick->filesystemTypeName, "exfat");
    EXPECT_EQ(stick->volumeName, "stick");
    EXPECT_EQ(
        stick->warnings().front(),
        "EXFAT is not supported for cache; use a Linux file system such as ext4, XFS or Btrfs.");

    // The root volume is the system disk, not its device's name.
    auto root = probeVolume("/no/such/folder/anywhere", source);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->volumeName, "System disk");
    EXPECT_TRUE(root->isLocal);
    EXPECT_EQ(nearestExistingFolder("/no/such/folder/anywhere"), "/");
}

TEST(NetworkFileSystems, CountAsNotLocal) {
    for (const char* type : {"nfs", "nfs4", "cifs", "smb3", "9p", "fuse.sshfs"})
        EXPECT_TRUE(isNetworkFileSystem(type)) << type;
    for (const char* type : {"ext4", "btrfs", "xfs", "tmpfs", "exfat", "fuse.juicefs"})
        EXPECT_FALSE(isNetworkFileSystem(type)) << type;
}

}  // namespace
}  // namespace nimbrel
