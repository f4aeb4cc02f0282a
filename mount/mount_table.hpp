#pragma once

// The table of mounted file systems, read from the kernel's /proc/self/mountinfo.
//
// Code that looks for a mount by the text "/sbin/mount" prints reads the same table rendered in
// that form: "<source> on <mount point> (<type>, <option>, ...)", with a WebDAV mount (rclone's
// FUSE mount of an http(s) URL) typed "webdav", so one parser serves every caller.
//
// Any user can make a FUSE mount whose source text names a URL of ours. FUSE mounts are therefore
// listed only for the user who made them (the user_id= of their super options); root sees all.

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

struct MountTableEntry {
    std::string device;                // what is mounted: device, server share or file-system name
    std::string mountPoint;            // the directory it is mounted on
    std::string fsType;                // file-system type name
    std::vector<std::string> options;  // empty for entries read from the kernel's table
    bool operator==(const MountTableEntry&) const = default;
};

using MountTable = std::vector<MountTableEntry>;

// One line of mountinfo, names unescaped, the kernel's own type name.
struct MountInfoRecord {
    std::string device;
    std::string mountPoint;
    std::string fsType;
    std::vector<std::string> options;  // the per-mount options
    std::string superOptions;          // the file system's own options, as one text
    bool operator==(const MountInfoRecord&) const = default;
};

// Where the table comes from and who is asking. Tests point these at fixtures.
struct MountTableSource {
    std::string mountInfoPath = "/proc/self/mountinfo";
    uid_t viewerUid = ::geteuid();
};

// Records of mountinfo text in order; malformed lines are skipped.
std::vector<MountInfoRecord> parseMountInfo(std::string_view text);
// The records `viewer` may take for its own: all but FUSE mounts of other users (root: all).
std::vector<MountInfoRecord> visibleMounts(std::vector<MountInfoRecord> records, uid_t viewer);
// The type shown for a record: "webdav" for rclone's mount of an http(s) URL, else the kernel's.
std::string displayType(const MountInfoRecord& record);
// The records as "/sbin/mount" prints them, one line each.
std::string renderMountListing(const std::vector<MountInfoRecord>& records);
// The "/sbin/mount" listing of the current table as `source` sees it; none when unreadable.
std::optional<std::string> mountListing(const MountTableSource& source = {});

// Follows one mountinfo file for what changes in it. The kernel's (a mountinfo of /proc) reports
// every mount and unmount of its namespace to poll() as POLLPRI on a descriptor kept open, so
// asking whether anything changed costs one poll(); another file (a test's fixture) counts as
// changed at every look. One per path for the whole process; thread-safe.
class MountTableWatch {
public:
    static MountTableWatch& of(const std::string& mountInfoPath);

    // A number that differs from any earlier answer once the table has changed since then.
    std::uint64_t generation();
    // The "/sbin/mount" listing as `viewer` sees it, read again only after a change; null when
    // unreadable.
    std::shared_ptr<const std::string> listing(uid_t viewer);

    explicit MountTableWatch(std::string mountInfoPath);
    ~MountTableWatch();
    MountTableWatch(const MountTableWatch&) = delete;
    MountTableWatch& operator=(const MountTableWatch&) = delete;

private:
    struct Listing {
        std::uint64_t generation = 0;
        std::shared_ptr<const std::string> text;
    };
    const std::string path_;
    std::mutex pollMutex_;
    int fd_ = -1;
    bool kernelTable_ = false;
    std::uint64_t generation_ = 1;
    std::mutex listingMutex_;
    std::map<uid_t, Listing> listings_;
};

// mountListing() through the path's MountTableWatch: the same text, read again only after a change.
std::shared_ptr<const std::string> cachedMountListing(const MountTableSource& source = {});

// The current table (options empty). Never fails: an empty list when nothing can be read.
MountTable currentMountTable(const MountTableSource& source = {});
// The table parsed back from the "/sbin/mount" listing; empty when it cannot be had.
MountTable mountTableFromCommand(const MountTableSource& source = {});

// Entries of every line of "/sbin/mount" output that parses.
MountTable parseMountOutput(std::string_view text);
// "<device> on /<mount point> (<type>[, <option>...])", or none for any other shape.
std::optional<MountTableEntry> parseMountLine(std::string_view line);
// The entry that serves `path` (one trailing "/" ignored); the latest of stacked mounts wins.
std::optional<MountTableEntry> entryForMountPoint(std::string_view path, const MountTable& entries);

}  // namespace nimbrel
