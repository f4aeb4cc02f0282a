/*
 * Prepares the folder a drive is mounted on and clears it away afterwards. ensureMountPoint runs
 * ensureVolumesDirectory first, so the parent is checked before a folder is made in it, and
 * removeEmptyMountPoint takes that folder away again. Failures travel as text in an optional,
 * where an empty one means success, and no state is kept between calls.
 */
#include "mount/mount_point.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/paths.hpp"
#include "platform/errno_text.hpp"
#include "platform/file_util.hpp"
#include "platform/private_folder.hpp"

namespace nimbrel {

std::optional<std::string> ensureVolumesDirectory() {
    const auto dir = volumesDirectory();
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0) {
        if (errno != ENOENT) return errnoText(errno);
        if (!makePrivateDirectories(dir)) {
            const int error = errno;
            // A failure that left errno at 0 is reported as EACCES, since the text for 0 would
            // describe no error.
            return errnoText(error ? error : EACCES);
        }
    }
    // Anyone who may write there can put a link where the drive is mounted.
    return checkPrivateFolder(dir);
}

std::optional<std::string> ensureMountPoint(const std::string& mountPoint) {
    if (auto reason = ensureVolumesDirectory()) return reason;
    // EEXIST is let through because the name may be a usable folder, a file or a link. lstat then
    // tells them apart; stat would follow a link and report its target.
    if (::mkdir(mountPoint.c_str(), 0700) != 0 && errno != EEXIST) return errnoText(errno);
    struct stat info {};
    if (::lstat(mountPoint.c_str(), &info) != 0) return errnoText(errno);
    if (S_ISLNK(info.st_mode)) return mountPoint + " is a symbolic link, not a folder";
    if (!S_ISDIR(info.st_mode)) return errnoText(ENOTDIR);
    return std::nullopt;
}

std::optional<std::string> refuseFolderWithFiles(const std::string& mountPoint) {
    DIR* dir = ::opendir(mountPoint.c_str());
    if (!dir) return std::nullopt;
    std::vector<std::string> entries;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") entries.push_back(name);
    }
    ::closedir(dir);
    if (entries.empty()) return std::nullopt;
    std::sort(entries.begin(), entries.end());
    // The sort above makes the sentence independent of readdir's order. Five entries a to e read
    // "a, b, c and 2 more".
    constexpr std::size_t shown = 3;
    std::string names;
    for (std::size_t i = 0; i < entries.size() && i < shown; ++i)
        names += (i ? ", " : "") + entries[i];
    if (entries.size() > shown) names += " and " + std::to_string(entries.size() - shown) + " more";
    return mountPoint + " holds files (" + names +
           "), which the drive would hide: move them out, then open the drive again.";
}

void removeEmptyMountPoint(const std::string& mountPoint) {
    if (parentDirectory(mountPoint) != volumesDirectory()) return;
    // rmdir refuses a folder that is mounted on (EBUSY) or holds anything (ENOTEMPTY).
    ::rmdir(mountPoint.c_str());
}

}  // namespace nimbrel
