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
