#include "mount/mount_point.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
            return errnoText(error ? error : EACCES);
        }
    }
    // Anyone who may write there can put a link where the drive is mounted.
    return checkPrivateFolder(dir);
}

std::optional<std::string> ensureMountPoint(const std::string& mountPoint) {
    if (auto reason = ensureVolumesDirectory()) return reason;
    if (::mkdir(mountPoint.c_str(), 0700) != 0 && errno != EEXIST) return errnoText(errno);
    struct stat info {};
    if (::lstat(mountPoint.c_str(), &info) != 0) return errnoText(errno);
    if (S_ISLNK(info.st_mode)) return mountPoint + " is a symbolic link, not a folder";
    if (!S_ISDIR(info.st_mode)) return errnoText(ENOTDIR);
    return std::nullopt;
}

}  // namespace nimbrel
