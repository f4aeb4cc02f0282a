#include "core/mount_log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/log_redactor.hpp"
#include "core/paths.hpp"
#include "platform/clock.hpp"
#include "platform/file_util.hpp"
#include "platform/serial_queue.hpp"

namespace nimbrel {

namespace {

std::string logDirectory() {
    if (const char* dir = std::getenv("NIMBREL_STORAGE_LOG_DIR"); dir && *dir) return dir;
    return stateDirectory();
}

SerialQueue& queue() {
    // Never destroyed: threads may log until the very end of the process.
    static SerialQueue* q = new SerialQueue("nb-mountlog");
    return *q;
}

}  // namespace

const std::string& MountLog::filePath() {
    // Never destroyed, like the queue: its thread may still append while statics are torn down.
    static const std::string* path = new std::string(logDirectory() + "/mount.log");
    return *path;
}

std::string MountLog::timestamp() {
    return utcTimestamp("%Y-%m-%dT%H:%M:%SZ");
}

void MountLog::write(std::string_view message) {
    std::string line = timestamp() + " " + LogRedactor::redact(message) + "\n";
    queue().async([line = std::move(line)] { append(line); });
}

void MountLog::flush() {
    queue().flush();
}

void MountLog::append(const std::string& line) {
    appendTo(filePath(), line);
}

void MountLog::appendTo(const std::string& path, const std::string& line) {
    makePrivateDirectories(parentDirectory(path));

    // The application and the helper agent both append here: the lock file keeps one process's
    // rotation from moving away a file the other is about to write into.
    int lockFd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd >= 0) {
        while (::flock(lockFd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }

    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && st.st_size > rotationSize) {
        std::string rotated = path + ".1";
        ::unlink(rotated.c_str());
        ::rename(path.c_str(), rotated.c_str());
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        writeAll(fd, line);
        ::close(fd);
    }
    if (lockFd >= 0) ::close(lockFd);  // closing releases the lock
}

}  // namespace nimbrel
