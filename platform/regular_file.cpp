#include "platform/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errno_text.hpp"
#include "platform/file_util.hpp"

namespace nimbrel {

namespace {

std::string kindOf(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISDIR(mode)) return "a folder";
    return "not a plain file";
}

std::string sizeText(std::size_t bytes) {
    if (bytes >= (std::size_t{1} << 20) && bytes % (std::size_t{1} << 20) == 0)
        return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace

std::string RegularFileRead::reason() const {
    switch (status) {
        case Status::ok:
            return "read";
        case Status::missing:
            return "does not exist";
        case Status::notRegular:
            return "is " + kind + ", not a plain file";
        case Status::tooLarge:
            return "is larger than " + sizeText(limit);
        case Status::failed:
            break;
    }
    return std::string("can't be read: ") + errnoText(error);
}

RegularFileRead readRegularFile(const std::string& path, std::size_t limit) {
    RegularFileRead result;
    result.limit = limit;
    auto fail = [&](RegularFileRead::Status status, int err = 0) {
        result.status = status;
        result.error = err;
        result.data.clear();
        return result;
    };
    // O_NONBLOCK: opening a FIFO without a writer would otherwise wait for one.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (err == ENOENT) return fail(RegularFileRead::Status::missing, err);
        // A UNIX socket can't be opened at all (ENXIO): it is no plain file either.
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
            result.kind = kindOf(info.st_mode);
            return fail(RegularFileRead::Status::notRegular, EINVAL);
        }
        return fail(RegularFileRead::Status::failed, err);
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        int err = errno;
        ::close(fd);
        return fail(RegularFileRead::Status::failed, err);
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        result.kind = kindOf(info.st_mode);
        return fail(RegularFileRead::Status::notRegular, EINVAL);
    }
    if (info.st_size < 0 || static_cast<std::size_t>(info.st_size) > limit) {
        ::close(fd);
        return fail(RegularFileRead::Status::tooLarge, EFBIG);
    }
    // Only a FIFO needed it: a regular file on some network file systems answers EAGAIN while
    // O_NONBLOCK is set.
    if (int flags = ::fcntl(fd, F_GETFL);
        flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        int err = errno;
        ::close(fd);
        return fail(RegularFileRead::Status::failed, err);
    }
    result.data.reserve(static_cast<std::size_t>(info.st_size));
    // The limit holds while reading too: a file that grows meanwhile is caught.
    int err = readToEnd(fd, result.data, limit);
    ::close(fd);
    if (err == EFBIG) return fail(RegularFileRead::Status::tooLarge, EFBIG);
    if (err != 0) return fail(RegularFileRead::Status::failed, err);
    result.status = RegularFileRead::Status::ok;
    return result;
}

}  // namespace nimbrel
