#include "core/mount_log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "core/log_redactor.hpp"
#include "core/paths.hpp"
#include "platform/clock.hpp"
#include "platform/file_util.hpp"
#include "platform/serial_queue.hpp"
#include "platform/text_util.hpp"
#include "platform/utf8.hpp"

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

// Lines written but not yet handed to the file; one queue item takes all that gathered.
struct PendingLines {
    std::mutex mutex;
    std::string lines;
};

PendingLines& pending() {
    static PendingLines* p = new PendingLines();  // never destroyed, like the queue
    return *p;
}

void closeQuietly(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The lock shared by every process that appends to one log: a robust process-shared mutex at the
// start of "mount.log.lock", mapped by each. Taking it costs no system call unless the other
// process holds it, and a process that dies holding it leaves it usable.
struct SharedLock {
    static constexpr std::uint32_t kReady = 0x4E424C31;  // "NBL1"
    std::atomic<std::uint32_t> ready;
    pthread_mutex_t mutex;
};
constexpr std::size_t kSharedLockSize = 4096;
static_assert(sizeof(SharedLock) <= kSharedLockSize);

// Maps the lock file, setting the mutex up the first time (under flock, so two processes do not
// both do it). Nothing when the file cannot be opened or mapped: the lines are then written
// without the lock.
SharedLock* mapSharedLock(const std::string& lockPath) {
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return nullptr;
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    SharedLock* shared = nullptr;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        (st.st_size >= off_t(kSharedLockSize) || ::ftruncate(fd, kSharedLockSize) == 0)) {
        void* mapped = ::mmap(nullptr, kSharedLockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (mapped != MAP_FAILED) shared = static_cast<SharedLock*>(mapped);
    }
    if (shared && shared->ready.load(std::memory_order_acquire) != SharedLock::kReady) {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
        pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
        bool made = pthread_mutex_init(&shared->mutex, &attributes) == 0;
        pthread_mutexattr_destroy(&attributes);
        if (made) {
            shared->ready.store(SharedLock::kReady, std::memory_order_release);
        } else {
            ::munmap(shared, kSharedLockSize);
            shared = nullptr;
        }
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);  // the mapping stays
    return shared;
}

// One log path with its lock and the log itself kept open between appends. The log is opened
// again when it was rotated (here or by the other process, whose rotation leaves our descriptor on
// the rotated copy, which is past the limit) and when it was deleted (its folder too, perhaps: the
// lock is then mapped afresh as well, so both processes meet on the new lock file).
class OpenLog {
public:
    explicit OpenLog(std::string path) : path_(std::move(path)), lockPath_(path_ + ".lock") {}
    ~OpenLog() { closeAll(); }
    OpenLog(const OpenLog&) = delete;
    OpenLog& operator=(const OpenLog&) = delete;

    const std::string& path() const { return path_; }

    void append(std::string_view lines) {
        lock();
        bool rotated = false;
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (logFd_ < 0 && !openLog()) break;  // the lines are lost, as any failure to log
            struct stat st {};
            if (::fstat(logFd_, &st) != 0) {
                closeQuietly(logFd_);
                continue;
            }
            if (st.st_nlink == 0) {
                unlock();
                closeAll();
                lock();
                continue;
            }
            if (st.st_size > MountLog::rotationSize && !rotated) {
                rotated = true;
                struct stat onDisk {};
                if (::lstat(path_.c_str(), &onDisk) == 0 && onDisk.st_dev == st.st_dev &&
                    onDisk.st_ino == st.st_ino) {
                    std::string copy = path_ + ".1";
                    ::unlink(copy.c_str());
                    ::rename(path_.c_str(), copy.c_str());
                }
                closeQuietly(logFd_);
                continue;
            }
            writeAll(logFd_, lines);
            break;
        }
        unlock();
    }

private:
    // The application and the helper agent both append here: the lock keeps one process's
    // rotation from moving away a file the other is about to write into. Without a lock file the
    // lines are still written.
    // The application and the helper agent both append here: the lock keeps one process's
    // rotation from moving away a file the other is about to write into.
    void lock() {
        if (!shared_) {
            makePrivateDirectories(parentDirectory(path_));
            shared_ = mapSharedLock(lockPath_);
        }
        if (shared_ && pthread_mutex_lock(&shared_->mutex) == EOWNERDEAD)
            pthread_mutex_consistent(&shared_->mutex);  // its holder died; the log itself is fine
    }

    void unlock() {
        if (shared_) pthread_mutex_unlock(&shared_->mutex);
    }

    bool openLog() {
        makePrivateDirectories(parentDirectory(path_));
        logFd_ =
            ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        return logFd_ >= 0;
    }

    void closeAll() {
        closeQuietly(logFd_);
        if (shared_) ::munmap(shared_, kSharedLockSize);
        shared_ = nullptr;
    }

    std::string path_;
    std::string lockPath_;
    int logFd_ = -1;
    SharedLock* shared_ = nullptr;
};

// Each thread keeps its own open log (in practice only the log queue's thread appends), so no lock
// inside the process is held across file work; the lock file orders threads and processes alike.
OpenLog& openLog(const std::string& path) {
    thread_local std::optional<OpenLog> open;
    if (!open || open->path() != path) open.emplace(path);
    return *open;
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

namespace {

// Whether the byte may begin something escaped() changes: a control byte, or the lead byte of a
// C1 control (0xC2) or of U+2028 and U+2029 (0xE2).
bool mayNeedEscape(char byte) {
    const auto b = static_cast<unsigned char>(byte);
    return isControlByte(byte) || b == 0xC2 || b == 0xE2;
}

// A character that escaped() writes as "\u{...}": a C1 control or a line or paragraph separator.
bool isEscapedCharacter(char32_t c) {
    return c >= 0x80 && (isControlCharacter(c) || c == 0x2028 || c == 0x2029);
}

void appendHex(std::string& out, std::string_view prefix, unsigned value, std::string_view suffix) {
    static constexpr char digits[] = "0123456789ABCDEF";
    out += prefix;
    std::string hex;
    do {
        hex.insert(hex.begin(), digits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    if (hex.size() < 2) hex.insert(hex.begin(), '0');
    out += hex;
    out += suffix;
}

}  // namespace

std::string MountLog::escaped(std::string_view message) {
    std::size_t first = 0;
    while (first < message.size() && !mayNeedEscape(message[first])) ++first;
    if (first == message.size()) return std::string(message);
    std::string out(message.substr(0, first));
    out.reserve(message.size() + 16);
    for (std::size_t i = first; i < message.size(); ++i) {
        const char byte = message[i];
        const std::size_t length = utf8SequenceLength(message, i);
        if (byte == '\n') {
            out += '\n';
            if (i + 1 < message.size()) out += continuationIndent;
        } else if (byte == '\t') {
            out += '\t';
        } else if (isControlByte(byte)) {
            appendHex(out, "\\x", static_cast<unsigned char>(byte), "");
        } else if (length > 1 && isEscapedCharacter(utf8CodePointAt(message, i))) {
            appendHex(out, "\\u{", utf8CodePointAt(message, i), "}");
            i += length - 1;
        } else {
            out += byte;
        }
    }
    return out;
}

std::string MountLog::singleLine(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

void MountLog::write(std::string_view message) {
    std::string line = timestamp() + " " + escaped(LogRedactor::redactForLog(message)) + "\n";
    auto& p = pending();
    bool first = false;
    {
        std::lock_guard lock(p.mutex);
        first = p.lines.empty();
        p.lines += line;
    }
    // The first line of a batch schedules its append; lines written before it runs join it.
    if (first) {
        queue().async([] {
            std::string lines;
            {
                std::lock_guard lock(pending().mutex);
                lines.swap(pending().lines);
            }
            append(lines);
        });
    }
}

void MountLog::flush() {
    queue().flush();
}

void MountLog::append(const std::string& lines) {
    appendTo(filePath(), lines);
}

void MountLog::appendTo(const std::string& path, std::string_view lines) {
    if (!lines.empty()) openLog(path).append(lines);
}

}  // namespace nimbrel
