#pragma once

// Getting a mount point ready in the volumes folder. A mount made through a symbolic link lands at
// the link's target, where nothing looks for it; a folder another user owns or may write to lets
// that user choose where the drive's files go. Both mounters refuse such a place instead.

#include <optional>
#include <string>

namespace nimbrel {

// Creates the volumes folder (mode 0700) when it is missing. Refuses a folder that is a symbolic
// link, belongs to another user or is writable by group or others. On failure returns the reason,
// else nothing.
std::optional<std::string> ensureVolumesDirectory();

// Makes `mountPoint` ready to mount on: the volumes folder as above, then the mount point itself
// (mode 0700) when missing. Refuses a mount point that is a symbolic link or not a folder. On
// failure returns the reason, else nothing.
std::optional<std::string> ensureMountPoint(const std::string& mountPoint);

// A mount over a folder that holds files would hide them, unsaved anywhere else: the whole
// sentence refusing it, naming the folder and up to three of its entries; none when the folder is
// empty or can't be listed (the mount then says what is wrong with it).
std::optional<std::string> refuseFolderWithFiles(const std::string& mountPoint);

// After an unmount or a detach: removes the mount point when it is an empty folder in the volumes
// folder, so that no program saves into the bare folder believing it is the drive. Never removes
// anything but that one empty folder; a folder still mounted, or one that holds files, stays.
void removeEmptyMountPoint(const std::string& mountPoint);

}  // namespace nimbrel
