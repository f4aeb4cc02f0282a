#include "mount/mount_point.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/paths.hpp"
#include "platform/errno_text.hpp"
#include "platform/file_util.hpp"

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
    // Opened without following a link, then checked through the descriptor: what is checked is
    // what the mounts go into.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP || (::lstat(dir.c_str(), &info) == 0 && S_ISLNK(info.st_mode)))
            return dir + " is a symbolic link, not a folder";
        return errnoText(error);
    }
    std::optional<std::string> why;
    if (::fstat(fd, &info) != 0) {
        why = dir + ": " + errnoText(errno);
    } else if (info.st_uid != ::geteuid()) {
        why = dir + " belongs to another user";
    } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        // Anyone who may write there can put a link where the drive is mounted.
        why = dir + " is writable by group or others";
    }
    ::close(fd);
    return why;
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
