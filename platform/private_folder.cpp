/*
 * Decides whether a folder is private to the effective user. The folder is opened once, and its
 * owner, mode and access are then asked of that descriptor, so a rename between the steps can't
 * mix answers about two folders. The first test that fails gives the reason.
 */
#include "platform/private_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errno_text.hpp"

namespace nimbrel {

std::optional<std::string> checkPrivateFolder(const std::string& dir, bool tighten) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Saved at once, since lstat below may overwrite errno.
        const int error = errno;
        struct stat link {};
        // Linux can answer ENOTDIR for a link when O_DIRECTORY and O_NOFOLLOW are combined, so
        // lstat tells a link from a plain file.
        if (error == ELOOP || (::lstat(dir.c_str(), &link) == 0 && S_ISLNK(link.st_mode)))
            return dir + " is a symbolic link, not a folder";
        if (error == ENOTDIR) return dir + " is not a folder";
        return dir + ": " + errnoText(error);
    }
    struct stat info {};
    std::optional<std::string> why;
    if (::fstat(fd, &info) != 0) {
        why = dir + ": " + errnoText(errno);
    } else if (info.st_uid != ::geteuid()) {
        why = dir + " belongs to another user";
    } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        // Someone else may have put things in it already, or may swap them later.
        why = dir + " is writable by group or others";
    } else if (tighten && (info.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        why = dir + ": " + errnoText(errno);
    } else if (::faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) != 0) {
        why = dir + ": " + errnoText(errno);
    }
    ::close(fd);
    return why;
}

}  // namespace nimbrel
