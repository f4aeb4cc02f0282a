#pragma once

// Facts about the volume that holds the JuiceFS cache folder: its name, file-system type,
// whether it is local, and its free and total space. Read from statvfs and the mount table.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mount/mount_table.hpp"

namespace nimbrel {

// The name of the volume that holds the root file system.
inline constexpr const char* systemDiskName = "System disk";

struct CacheVolumeInfo {
    std::string volumeName;
    std::optional<std::string> filesystemTypeName;
    bool isLocal = true;
    std::int64_t freeBytes = 0;
    std::optional<std::int64_t> totalBytes;
    bool operator==(const CacheVolumeInfo&) const = default;

    // What the user should know about caching here, in this order: an unsupported file-system
    // type ("EXFAT is not supported for cache; use APFS."), then a network volume. They only
    // inform; the folder is still used.
    std::vector<std::string> warnings() const;
};

// Network file systems: a cache there works, but slowly.
bool isNetworkFileSystem(const std::string& fsType);

// The facts of `folder`, or of its nearest existing ancestor when it does not exist yet; none
// when they cannot be read. The volume is the mount-table entry with the longest mount point
// that contains the folder reached.
std::optional<CacheVolumeInfo> probeVolume(const std::string& folder,
                                           const MountTableSource& mountTable = {});

// The folder `probeVolume` would read: `folder` itself or its nearest existing ancestor ("/"
// at the latest).
std::string nearestExistingFolder(const std::string& folder);

}  // namespace nimbrel
