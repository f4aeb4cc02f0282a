/*
 * Checks the two ways to a mount table: lines in the style of mount's output, and Linux mountinfo
 * records. The mountinfo path runs in steps: parseMountInfo makes records, visibleMounts keeps
 * those a uid may see, and the result becomes listing text or table entries. Lookups by mount
 * point then work on the entries, whichever way they came. Bad listing lines are skipped, and a
 * source that can't be read gives an empty table.
 */
#include "mount/mount_table.hpp"

#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"

namespace nimbrel {
namespace {

using Entry = MountTableEntry;

const std::string kFixtures = NB_TEST_FIXTURES "/mount";

struct LineCase {
    const char* name;
    std::string line;
    std::optional<Entry> expected;
};

// A line is cut at two places: the first " on /" ends the device, and the last " (" starts the
// type list. So "x on /y on /z (nfs)" gives device x and mount point "/y on /z", while "/Volumes/a
// (b) (apfs, local)" keeps "(b)" in the mount point. The first non-empty piece of the list is the
// type and the rest are options; a line without a type, or not ending in ")", is refused.
TEST(MountTable, ParsesListingLines) {
    const std::vector<LineCase> cases = {
        {"webdav mount",
         "http://127.0.0.1:9007/ on /Volumes/127.0.0.1 (webdav, nodev, nosuid, mounted by me)",
         Entry{"http://127.0.0.1:9007/",
               "/Volumes/127.0.0.1",
               "webdav",
               {"nodev", "nosuid", "mounted by me"}}},
        {"device with spaces",
         "map auto_home on /System/Volumes/Data/home (autofs, automounted, nobrowse)",
         Entry{
             "map auto_home", "/System/Volumes/Data/home", "autofs", {"automounted", "nobrowse"}}},
        {"type alone", "devfs on /dev (devfs)", Entry{"devfs", "/dev", "devfs", {}}},
        {"mount point holding \" (\"", "fs on /Volumes/a (b) (apfs, local)",
         Entry{"fs", "/Volumes/a (b)", "apfs", {"local"}}},
        {"first \" on /\" ends the device", "x on /y on /z (nfs)",
         Entry{"x", "/y on /z", "nfs", {}}},
        {"leading comma", "d on /m (,apfs, local)", Entry{"d", "/m", "apfs", {"local"}}},
        {"pieces trimmed of tabs", "d on /m (\tapfs\t,\tro )", Entry{"d", "/m", "apfs", {"ro"}}},
        {"only spaces", "d on /m (   )", std::nullopt},
        {"empty parentheses", "d on /m ()", std::nullopt},
        {"only commas", "d on /m (,,)", std::nullopt},
        {"no closing parenthesis", "d on /m (apfs, local", std::nullopt},
        {"text after the parenthesis", "d on /m (apfs) extra", std::nullopt},
        {"relative mount point", "d on m (apfs)", std::nullopt},
        {"no parenthesis", "d on /m apfs)", std::nullopt},
        {"parenthesis before the mount point", "d (x) on /m)", std::nullopt},
        {"empty line", "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseMountLine(c.line), c.expected) << c.name;
    }
}

TEST(MountTable, ParsesWholeListingSkippingBadLines) {
    std::string listing =
        "/dev/disk3s1 on / (apfs, local, journaled)\n"
        "\n"
        "garbage line\n"
        "devfs on /dev (devfs, local, nobrowse)\n";
    // The blank line and the garbage line are dropped, and the order of the other two is kept.
    MountTable table = parseMountOutput(listing);
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].mountPoint, "/");
    EXPECT_EQ(table[1].device, "devfs");

    EXPECT_TRUE(parseMountOutput("mount: cannot read table\nnothing here\n").empty());
    EXPECT_TRUE(parseMountOutput("").empty());
}

TEST(MountTable, FindsEntryForMountPoint) {
    // The second and fourth entries name the same place, one with a trailing slash, as when one
    // mount covers another. The last entry differs in letter case alone and must not be taken for
    // it, though it comes later.
    const MountTable table = {
        {"/dev/a", "/", "ext4", {}},
        {"first", "/Volumes/NimbrelDrive", "fuse.juicefs", {}},
        {"other", "/Volumes/Other/", "tmpfs", {}},
        {"second", "/Volumes/NimbrelDrive/", "fuse.juicefs", {}},
        {"cased", "/volumes/nimbreldrive", "tmpfs", {}},
    };
    struct Case {
        std::string path;
        std::optional<std::string> device;
    };
    // One trailing slash is dropped from both the question and the entry before they are compared.
    // "/Volumes/Other//" becomes "/Volumes/Other/", which does not equal the entry's
    // "/Volumes/Other".
    const std::vector<Case> cases = {
        {"/Volumes/NimbrelDrive", "second"},   // stacked: the later entry wins
        {"/Volumes/NimbrelDrive/", "second"},  // trailing slash on the question
        {"/Volumes/Other", "other"},           // trailing slash on the entry
        {"/Volumes/Other//", std::nullopt},    // only one slash is dropped
        {"/", "/dev/a"},
        {"//", "/dev/a"},  // one slash dropped leaves "/"
        {"/Volumes", std::nullopt},
        {"/VOLUMES/NimbrelDrive", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto entry = entryForMountPoint(c.path, table);
        EXPECT_EQ(entry ? std::optional(entry->device) : std::nullopt, c.device) << c.path;
    }
    EXPECT_FALSE(entryForMountPoint("/", {}));
}

TEST(MountTable, ReadsMountInfoWithEscapedNames) {
    auto records = parseMountInfo(test::readFile(kFixtures + "/mountinfo-escaped.txt"));
    ASSERT_EQ(records.size(), 7u);
    // The kernel writes space, tab, newline and backslash in names as octal escapes such as \040;
    // the parser gives back the real characters.
    EXPECT_EQ(records[1].mountPoint, "/Volumes/My Drive");
    EXPECT_EQ(records[1].fsType, "fuse.rclone");
    EXPECT_EQ(records[1].device, "http://127.0.0.1:9007/");
    EXPECT_EQ(records[1].options, (std::vector<std::string>{"rw", "nosuid", "nodev"}));
    EXPECT_EQ(records[1].superOptions, "rw,user_id=1000,group_id=1000");
    EXPECT_EQ(records[2].mountPoint, "/Volumes/tab\tand\nline\\slash");
    EXPECT_EQ(records[2].device, "odd source");
}

TEST(MountTable, ReadsMountInfoWithAnEmptySource) {
    // FUSE lets its owner give an empty source; the fields after it must not shift.
    auto records = parseMountInfo(
        "41 22 0:36 / /Volumes/x rw,nosuid - fuse.rclone  rw,user_id=1000,group_id=1000\n");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].fsType, "fuse.rclone");
    EXPECT_EQ(records[0].device, "");
    EXPECT_EQ(records[0].superOptions, "rw,user_id=1000,group_id=1000");
    // The owner is read from user_id in the super options. If the two spaces around the empty
    // source were merged, those options would be taken for the source and the mount lost to its
    // owner.
    EXPECT_EQ(visibleMounts(records, 1000).size(), 1u);
}

TEST(MountTable, ListsFuseMountsOnlyForTheirOwner) {
    auto records = parseMountInfo(test::readFile(kFixtures + "/mountinfo-escaped.txt"));
    auto mountPoints = [](const std::vector<MountInfoRecord>& list) {
        std::vector<std::string> out;
        for (const auto& r : list) out.push_back(r.mountPoint);
        return out;
    };
    const std::string odd = "/Volumes/tab\tand\nline\\slash";
    // uid 1000 sees its own FUSE mounts and every non-FUSE mount; not uid 2000's, not root's
    // fuseblk, not one without user_id.
    EXPECT_EQ(mountPoints(visibleMounts(records, 1000)),
              (std::vector<std::string>{"/", "/Volumes/My Drive", odd, "/mnt/plain"}));
    EXPECT_EQ(mountPoints(visibleMounts(records, 2000)),
              (std::vector<std::string>{"/", odd, "/Volumes/127.0.0.1"}));
    // Uid 0 gets the whole list, with the FUSE mounts of other users.
    EXPECT_EQ(visibleMounts(records, 0).size(), records.size());
}

TEST(MountTable, RendersListingAsMountPrintsIt) {
    auto records = parseMountInfo(test::readFile(kFixtures + "/mountinfo-escaped.txt"));
    std::string listing = renderMountListing(visibleMounts(records, 1000));
    // The rclone mount with an http source is listed as webdav, not by its kernel type. Names go
    // out unescaped, so the newline in the third mount point spreads that record over two lines.
    EXPECT_EQ(listing,
              "/dev/sda1 on / (ext4, rw, relatime)\n"
              "http://127.0.0.1:9007/ on /Volumes/My Drive (webdav, rw, nosuid, nodev)\n"
              "odd source on /Volumes/tab\tand\nline\\slash (tmpfs, rw, relatime)\n"
              "https://dav.example.com/ on /mnt/plain (webdav, rw)\n");
    // A listing line parses back into the record it came from.
    auto entry =
        parseMountLine("http://127.0.0.1:9007/ on /Volumes/My Drive (webdav, rw, nosuid, nodev)");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->mountPoint, "/Volumes/My Drive");
    // With no options the type stands alone in the parentheses, and fuse.sshfs keeps its own name.
    EXPECT_EQ(renderMountListing({{"sshfs#x", "/m", "fuse.sshfs", {}, ""}}),
              "sshfs#x on /m (fuse.sshfs)\n");
}

TEST(MountTable, CurrentTableFromMountInfoFile) {
    // A source is a path and the uid to look as; uid 2000 sees three of the seven records.
    MountTableSource source{kFixtures + "/mountinfo-escaped.txt", 2000};
    MountTable table = currentMountTable(source);
    ASSERT_EQ(table.size(), 3u);
    // Entries made from mountinfo carry no options, unlike those parsed from a listing line, but
    // use the same webdav naming.
    EXPECT_EQ(table[2], (Entry{"http://127.0.0.1:9007/", "/Volumes/127.0.0.1", "webdav", {}}));
    EXPECT_TRUE(entryForMountPoint("/Volumes/127.0.0.1/", table));

    // Nothing readable: an empty table, so nothing counts as mounted.
    test::TempDir dir;
    EXPECT_TRUE(currentMountTable({dir / "missing", 0}).empty());
    EXPECT_TRUE(mountTableFromCommand({dir / "missing", 0}).empty());
    // Unlike the tables, the listing itself tells that nothing could be read.
    EXPECT_FALSE(mountListing({dir / "missing", 0}));
}

TEST(MountTable, BytesThatAreNotUtf8AreReplacedWhereverTheyStand) {
    // One bad byte anywhere in the table: every name is still read, the bad one replaced.
    test::TempDir dir;
    // The byte e9 followed by a space is not valid UTF-8 and becomes U+FFFD, the bytes ef bf bd,
    // while the valid pair c3 a9 in the same line's source stays. The bad byte sits in the middle
    // line, so the third line shows that reading goes on after it.
    test::writeFile(dir / "mountinfo",
                    "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                    "40 21 0:35 / /Volumes/caf\xe9 rw - tmpfs d\xc3\xa9v rw\n"
                    "41 21 0:36 / /Volumes/My\\040Drive rw - fuse.rclone http://h/ "
                    "rw,user_id=0\n");
    MountTable table = currentMountTable({dir / "mountinfo", 0});
    EXPECT_EQ(table, (MountTable{{"/dev/sda1", "/", "ext4", {}},
                                 {"d\xc3\xa9v", "/Volumes/caf\xef\xbf\xbd", "tmpfs", {}},
                                 {"http://h/", "/Volumes/My Drive", "webdav", {}}}));
    EXPECT_EQ(parseMountInfo("40 21 0:35 / /Volumes/caf\xe9 rw - tmpfs x rw\n")[0].mountPoint,
              "/Volumes/caf\xe9");  // the caller decodes; the parser keeps bytes
}

TEST(MountTable, CurrentTableOfThisProcessHasRoot) {
    // Reads the real table of the machine running the test, whose other mounts are unknown, so
    // root alone is checked.
    MountTable table = currentMountTable();
    ASSERT_FALSE(table.empty());
    EXPECT_TRUE(entryForMountPoint("/", table));
}

}  // namespace
}  // namespace nimbrel
