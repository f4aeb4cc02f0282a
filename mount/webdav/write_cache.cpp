#include "mount/webdav/write_cache.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "core/paths.hpp"
#include "platform/errno_text.hpp"
#include "platform/file_util.hpp"
#include "platform/processes.hpp"
#include "platform/text_util.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf8.hpp"

namespace nimbrel {

namespace {

namespace fs = std::filesystem;

// rclone's records are a few hundred bytes; anything far larger is not one.
constexpr std::size_t recordLimit = 1 << 20;

bool isRegularFile(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Copies `from` to a new file `to` (never over one), then removes `from`: the move across file
// systems. The copy is on disk before the original goes.
std::optional<std::string> copyThenRemove(const std::string& from, const std::string& to) {
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (in.get() < 0) return "can't read " + from + ": " + errnoText(errno);
    UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.get() < 0) return "can't create " + to + ": " + errnoText(errno);
    auto failed = [&](int error) {
        ::unlink(to.c_str());
        return "can't copy to " + to + ": " + errnoText(error);
    };
    char buffer[1 << 16];
    for (;;) {
        ssize_t n = ::read(in.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(errno);
        if (n == 0) break;
        if (!writeAll(out.get(), std::string_view(buffer, static_cast<std::size_t>(n))))
            return failed(errno);
    }
    struct stat info {};
    if (::fstat(in.get(), &info) == 0) {
        const timespec times[2] = {info.st_atim, info.st_mtim};
        ::futimens(out.get(), times);
    }
    if (::fsync(out.get()) != 0) return failed(errno);
    out.reset();
    ::unlink(from.c_str());
    return std::nullopt;
}

struct Moved {
    std::string keptAs;  // empty when it couldn't be moved
    std::string why;
};

// Moves `from` to `to`, replacing nothing: "name (2).ext" and so on when `to` is taken.
Moved moveAside(const std::string& from, const std::string& to) {
    const fs::path target(to);
    const std::string stem = target.stem().string(), extension = target.extension().string();
    for (int attempt = 1; attempt < 100; ++attempt) {
        const std::string candidate =
            attempt == 1
                ? to
                : (target.parent_path() / (stem + " (" + std::to_string(attempt) + ")" + extension))
                      .string();
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0)
            return {candidate, {}};
        if (errno == EEXIST) continue;
        if (errno != EXDEV) return {{}, errnoText(errno)};
        if (::access(candidate.c_str(), F_OK) == 0) continue;
        if (auto why = copyThenRemove(from, candidate)) return {{}, *why};
        return {candidate, {}};
    }
    return {{}, "every name for it is taken"};
}

// A new folder in `root` named after the local date and time ("2026-12-17 20-32-14", then
// "… (2)" when taken); empty with `why` set when it can't be made.
std::string makeRunFolder(const std::string& root, std::string& why) {
    if (!makePrivateDirectories(root)) {
        why = "can't create " + root + ": " + errnoText(errno ? errno : EACCES);
        return {};
    }
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H-%M-%S", &local);
    for (int attempt = 1; attempt < 100; ++attempt) {
        std::string folder = root + "/" + stamp;
        if (attempt > 1) folder += " (" + std::to_string(attempt) + ")";
        if (::mkdir(folder.c_str(), 0700) == 0) return folder;
        if (errno != EEXIST) {
            why = "can't create " + folder + ": " + errnoText(errno);
            return {};
        }
    }
    why = "can't create a new folder in " + root;
    return {};
}

}  // namespace

namespace {

// Reads a record as rclone decodes it, without building the document: only the top level's
// "Dirty" counts (its last one, as a decoder keeps), and the whole text must be valid JSON. A walk
// reads every record of the cache, so this is most of its time.
class RecordReader {
public:
    using json = nlohmann::json;
    CacheRecord result() const {
        if (!isObject_ || !dirty_ || *dirty_ == Dirty::null) return CacheRecord::clean;
        if (*dirty_ == Dirty::other) return CacheRecord::unreadable;
        return *dirty_ == Dirty::yes ? CacheRecord::dirty : CacheRecord::clean;
    }
    bool isObject() const { return isObject_; }

    bool null() { return value(Dirty::null); }
    bool boolean(bool b) { return value(b ? Dirty::yes : Dirty::no); }
    bool number_integer(json::number_integer_t) { return value(Dirty::other); }
    bool number_unsigned(json::number_unsigned_t) { return value(Dirty::other); }
    bool number_float(json::number_float_t, const json::string_t&) { return value(Dirty::other); }
    bool string(json::string_t&) { return value(Dirty::other); }
    bool binary(json::binary_t&) { return value(Dirty::other); }
    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(json::string_t& name) {
        atDirty_ = depth_ == 1 && name == "Dirty";
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

private:
    enum class Dirty { null, yes, no, other };
    bool value(Dirty d) {
        if (depth_ == 1 && atDirty_) dirty_ = d;
        atDirty_ = false;
        return true;
    }
    bool open(bool object) {
        if (depth_ == 0) isObject_ = object;
        value(Dirty::other);
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }
    int depth_ = 0;
    bool isObject_ = false;
    bool atDirty_ = false;
    std::optional<Dirty> dirty_;
};

// Reads the record at `name` in the folder `dir` (AT_FDCWD: `name` is a path).
CacheRecord readCacheRecordAt(int dir, const char* name) {
    UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return CacheRecord::unreadable;
    auto decode = [](std::string& text) -> std::optional<CacheRecord> {
        RecordReader reader;
        if (!nlohmann::json::sax_parse(text, &reader) || !reader.isObject()) return std::nullopt;
        return reader.result();
    };
    // One read holds a whole record: a short read of a file ends it. Only text that doesn't
    // decode is read on, to its end, and decoded again.
    char buffer[16384];
    ssize_t n;
    do n = ::read(fd.get(), buffer, sizeof buffer);
    while (n < 0 && errno == EINTR);
    if (n < 0) return CacheRecord::unreadable;
    std::string text(buffer, static_cast<std::size_t>(n));
    if (n > 0 && static_cast<std::size_t>(n) < sizeof buffer) {
        if (auto record = decode(text)) return *record;
    }
    const std::size_t before = text.size();
    if (readToEnd(fd.get(), text, recordLimit) != 0) return CacheRecord::unreadable;
    if (n > 0 && static_cast<std::size_t>(n) < sizeof buffer && text.size() == before)
        return CacheRecord::unreadable;
    return decode(text).value_or(CacheRecord::unreadable);
}

}  // namespace

CacheRecord readCacheRecord(const std::string& path) {
    return readCacheRecordAt(AT_FDCWD, path.c_str());
}

namespace {

// A listing of the folder open at `fd` on a close-on-exec copy of it, which the listing owns;
// null with errno set when it can't be made.
DIR* openDirectoryCopy(int fd) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return nullptr;
    DIR* listing = ::fdopendir(copy);
    if (!listing) {
        const int error = errno;
        ::close(copy);
        errno = error;
    }
    return listing;
}

// Walks the records' folder `records` (open) beside the copies' folder `copies` (open, or -1
// when it is missing: then no record there has a copy). Folders are opened relative to their
// parent, so a look costs no walk of the whole path, and a folder that can't be read is named in
// `unreadable` while the walk goes on.
void walkRecords(int records, int copies, const std::string& remote, const std::string& prefix,
                 const std::string& shownFolder, std::vector<UnsentFile>& found,
                 std::vector<std::string>* unreadable) {
    DIR* listing = openDirectoryCopy(records);
    if (!listing) {
        if (unreadable) unreadable->push_back(shownFolder + ": " + errnoText(errno));
        return;
    }
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (!entry) {
            if (errno != 0 && unreadable)
                unreadable->push_back(shownFolder + ": " + errnoText(errno));
            break;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat info {};
            if (::fstatat(records, name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_LNK;
        }
        if (type == DT_DIR) {
            UniqueFd sub(::openat(records, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.get() < 0) {
                if (unreadable)
                    unreadable->push_back(shownFolder + "/" + escapedName(name) + ": " +
                                          errnoText(errno));
                continue;
            }
            UniqueFd subCopies(
                copies < 0
                    ? -1
                    : ::openat(copies, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            walkRecords(sub.get(), subCopies.get(), remote, prefix + name + "/",
                        shownFolder + "/" + escapedName(name), found, unreadable);
            continue;
        }
        if (type != DT_REG || copies < 0) continue;
        // Most records are clean: the copy is looked for only beside one that isn't. rclone
        // makes the copy before its record, and drops a record without one.
        if (readCacheRecordAt(records, name) == CacheRecord::clean) continue;
        struct stat copy {};
        if (::fstatat(copies, name, &copy, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(copy.st_mode))
            continue;
        found.push_back({remote, prefix + name});
    }
    ::closedir(listing);
}

}  // namespace

std::vector<UnsentFile> unsentFiles(const std::string& cacheDirectory,
                                    std::vector<std::string>* unreadable) {
    std::vector<UnsentFile> found;
    const std::string recordsRoot = cacheDirectory + "/vfsMeta";
    UniqueFd records(::open(recordsRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (records.get() < 0) {
        // No cache yet is no error.
        if (errno != ENOENT && unreadable)
            unreadable->push_back(escapedName(recordsRoot) + ": " + errnoText(errno));
        return found;
    }
    UniqueFd copies(::open((cacheDirectory + "/vfs").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* remotes = openDirectoryCopy(records.get());
    if (!remotes) {
        if (unreadable) unreadable->push_back(escapedName(recordsRoot) + ": " + errnoText(errno));
        return found;
    }
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(remotes);
        if (!entry) {
            if (errno != 0 && unreadable)
                unreadable->push_back(escapedName(recordsRoot) + ": " + errnoText(errno));
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        UniqueFd remote(
            ::openat(records.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (remote.get() < 0) {
            // A file or a link where a remote's folder would be holds no records.
            if (errno != ENOTDIR && errno != ELOOP && unreadable)
                unreadable->push_back(escapedName(recordsRoot + "/" + name) + ": " +
                                      errnoText(errno));
            continue;
        }
        UniqueFd remoteCopies(copies.get() < 0
                                  ? -1
                                  : ::openat(copies.get(), name.c_str(),
                                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        walkRecords(remote.get(), remoteCopies.get(), name, "",
                    escapedName(recordsRoot + "/" + name), found, unreadable);
    }
    ::closedir(remotes);
    std::sort(found.begin(), found.end(), [](const UnsentFile& a, const UnsentFile& b) {
        return std::tie(a.path, a.remote) < std::tie(b.path, b.remote);
    });
    return found;
}

bool isUnsent(const std::string& cacheDirectory, const UnsentFile& file) {
    return isRegularFile(cacheDirectory + "/vfs/" + file.remote + "/" + file.path) &&
           readCacheRecord(cacheDirectory + "/vfsMeta/" + file.remote + "/" + file.path) !=
               CacheRecord::clean;
}

std::string unsentSummary(const std::vector<UnsentFile>& files, std::size_t shown) {
    std::string text;
    for (std::size_t i = 0; i < files.size() && i < shown; ++i)
        text += (i ? ", " : "") + escapedName(files[i].path);
    if (files.size() > shown) text += ", …";
    if (files.size() > shown) text += " (" + std::to_string(files.size()) + " files)";
    return text;
}

bool isRcloneMount(const std::vector<std::string>& args) {
    return args.size() >= 2 && args[1] == "mount" &&
           args[0].substr(args[0].rfind('/') + 1) == "rclone";
}

std::optional<std::vector<std::string>> rcloneMountArguments(pid_t pid) {
    auto facts = processFacts(pid);
    if (!facts || facts->uid != ::geteuid()) return std::nullopt;
    auto args = processArguments(pid);
    if (!isRcloneMount(args)) return std::nullopt;
    return args;
}

std::vector<pid_t> rcloneProcessesOf(const std::string& cacheDirectory) {
    std::vector<pid_t> found;
    forEachOwnProcess([&](pid_t pid, const ProcessFacts&) {
        const auto args = processArguments(pid);
        if (!isRcloneMount(args)) return;
        for (std::size_t i = 1; i + 1 < args.size(); ++i) {
            if (args[i] == "--cache-dir" && args[i + 1] == cacheDirectory) {
                found.push_back(pid);
                return;
            }
        }
    });
    return found;
}

std::uint64_t cacheReadPosition(const std::vector<pid_t>& pids, const std::string& cacheDirectory) {
    const std::string copies = cacheDirectory + "/vfs/";
    std::uint64_t sum = 0;
    for (pid_t pid : pids) {
        for (const auto& file : openFilesOf(pid)) {
            if (!file.target.starts_with(copies)) continue;
            UniqueFd info(
                ::open(("/proc/" + std::to_string(pid) + "/fdinfo/" + file.descriptor).c_str(),
                       O_RDONLY | O_CLOEXEC));
            std::string text;
            if (info.get() < 0 || readToEnd(info.get(), text, 4096) != 0) continue;
            // "pos:\t<offset>" is the first line.
            if (!text.starts_with("pos:")) continue;
            sum += std::strtoull(text.c_str() + 4, nullptr, 10);
        }
    }
    return sum;
}

std::vector<UnsentFile> waitForWriteCacheDrain(
    const std::string& cacheDirectory, const DrainOptions& options, std::stop_token stop,
    const std::function<void(const std::vector<UnsentFile>&)>& progress) {
    using Clock = std::chrono::steady_clock;
    std::set<std::string> toldUnreadable;
    // Every full walk: what it could not read is told once.
    auto walk = [&] {
        std::vector<std::string> unreadable;
        auto files = unsentFiles(cacheDirectory, &unreadable);
        for (auto& line : unreadable)
            if (toldUnreadable.insert(line).second && options.unreadable) options.unreadable(line);
        return files;
    };
    const auto began = Clock::now();
    auto left = walk();
    if (left.empty()) return left;
    const auto walkTime = Clock::now() - began;
    if (progress) progress(left);

    std::function<std::uint64_t()> readPosition = options.readPosition;
    if (!readPosition) {
        readPosition = [&cacheDirectory] {
            return cacheReadPosition(rcloneProcessesOf(cacheDirectory), cacheDirectory);
        };
    }
    // What each record was when last read: only one that changed is read again.
    struct Seen {
        timespec modified{};
        ino_t inode = 0;
        off_t size = 0;
    };
    auto recordStat = [&](const UnsentFile& file) -> std::optional<Seen> {
        struct stat info {};
        if (::lstat((cacheDirectory + "/vfsMeta/" + file.remote + "/" + file.path).c_str(),
                    &info) != 0)
            return std::nullopt;
        return Seen{info.st_mtim, info.st_ino, info.st_size};
    };
    auto same = [](const Seen& a, const Seen& b) {
        return a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
               a.inode == b.inode && a.size == b.size;
    };
    std::vector<std::optional<Seen>> seen;
    for (const auto& file : left) seen.push_back(recordStat(file));

    std::mutex mutex;
    std::condition_variable wake;
    std::stop_callback onStop(stop, [&] {
        std::lock_guard lock(mutex);
        wake.notify_all();
    });
    auto pause = [&](Clock::duration length) {
        std::unique_lock lock(mutex);
        wake.wait_for(lock, length, [&] { return stop.stop_requested(); });
    };
    // A look takes a small share of the time between looks, however large the cache.
    auto interval = std::max<Clock::duration>(options.pollInterval, walkTime * 10);
    // The furthest rclone has read into the copies it is sending since a file last left the list.
    std::uint64_t furthest = readPosition();
    auto lastProgress = Clock::now();
    while (!stop.stop_requested() && Clock::now() - lastProgress < options.stallLimit) {
        pause(interval);
        if (stop.stop_requested()) break;
        std::vector<UnsentFile> still;
        std::vector<std::optional<Seen>> stillSeen;
        for (std::size_t i = 0; i < left.size(); ++i) {
            auto now = recordStat(left[i]);
            // A record gone or rewritten is read again; one untouched says what it said.
            if (now && seen[i] && same(*now, *seen[i])) {
                still.push_back(left[i]);
                stillSeen.push_back(now);
                continue;
            }
            if (isUnsent(cacheDirectory, left[i])) {
                still.push_back(left[i]);
                stillSeen.push_back(now);
            }
        }
        const std::uint64_t position = readPosition();
        // A file that has left the list reached the bucket (or was deleted), and an upload that
        // reads further than any read before is data going out: either is progress. A failed
        // upload that rclone tries again reads the same copy from its start: that is no
        // progress until it gets further than the try before.
        if (still.size() < left.size() || position > furthest) {
            lastProgress = Clock::now();
            furthest = position;
        }
        if (still.empty()) {
            // Files saved since the first walk are waited for too.
            const auto again = Clock::now();
            still = walk();
            interval = std::max<Clock::duration>(options.pollInterval, (Clock::now() - again) * 10);
            if (still.empty()) return still;
            stillSeen.clear();
            for (const auto& file : still) stillSeen.push_back(recordStat(file));
        }
        if (still.size() != left.size() && progress) progress(still);
        left = std::move(still);
        seen = std::move(stillSeen);
    }
    return left;
}

std::string rcloneRemoteName(const std::string& backend,
                             const std::map<std::string, std::string>& options) {
    if (options.empty()) return ":" + backend;
    std::string text;
    for (const auto& [name, value] : options) {
        if (!text.empty()) text += ',';
        text += name + "='";
        for (char c : value) {
            text += c;
            if (c == '\'') text += '\'';
        }
        text += '\'';
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1) return {};
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string encoded;
    std::uint32_t bits = 0;
    int held = 0;
    for (unsigned int i = 0; i < length && encoded.size() < 5; ++i) {
        bits = (bits << 8) | digest[i];
        held += 8;
        while (held >= 6 && encoded.size() < 5) {
            held -= 6;
            encoded += alphabet[(bits >> held) & 0x3f];
        }
    }
    return ":" + backend + "{" + encoded + "}";
}

std::vector<UnsentFile> strayUnsentFiles(const std::string& cacheDirectory,
                                         const std::string& current) {
    std::error_code ec;
    if (current.empty() ||
        !std::filesystem::is_directory(cacheDirectory + "/vfsMeta/" + current, ec))
        return {};
    auto files = unsentFiles(cacheDirectory);
    std::erase_if(files, [&](const UnsentFile& file) { return file.remote == current; });
    return files;
}

KeptFiles keepUnsentFiles(const std::string& cacheDirectory, const std::vector<UnsentFile>& files,
                          const std::string& keepRoot) {
    KeptFiles result;
    if (files.empty()) return result;
    std::string why;
    result.folder = makeRunFolder(keepRoot, why);
    if (result.folder.empty()) {
        for (const auto& file : files) result.failed.push_back({file.path, why});
        return result;
    }
    for (const auto& file : files) {
        const std::string copy = cacheDirectory + "/vfs/" + file.remote + "/" + file.path;
        const std::string record = cacheDirectory + "/vfsMeta/" + file.remote + "/" + file.path;
        if (!isRegularFile(copy)) continue;  // sent and dropped meanwhile
        const std::string target = result.folder + "/" + file.path;
        if (!makePrivateDirectories(parentDirectory(target))) {
            result.failed.push_back({file.path, "can't create " + parentDirectory(target) + ": " +
                                                    errnoText(errno ? errno : EACCES)});
            continue;
        }
        auto moved = moveAside(copy, target);
        if (moved.keptAs.empty()) {
            result.failed.push_back({file.path, moved.why});
            continue;
        }
        ::unlink(record.c_str());
        result.kept.push_back({file.path, moved.keptAs});
    }
    if (result.kept.empty()) {
        ::rmdir(result.folder.c_str());
        result.folder.clear();
    }
    return result;
}

std::string defaultUnsentFilesDirectory() {
    return realHomeDirectory() + "/Nimbrel Drive unsent files";
}

}  // namespace nimbrel
