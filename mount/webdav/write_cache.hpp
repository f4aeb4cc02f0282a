#pragma once

// The WebDAV drive's write cache as rclone (1.60, --vfs-cache-mode writes) keeps it: the copy of
// each file written through the mount at <cache>/vfs/<remote>/<path>, and its record, a JSON
// object, at <cache>/vfsMeta/<remote>/<path>. The record's "Dirty" stays true from the first
// write until the upload has gone through; until then the copy is the file's only one. rclone
// uploads the dirty files it finds again when it next mounts the same remote over the same cache,
// and drops a copy whose record is missing or unreadable. <remote> is rclone's name for the
// connection string (":webdav{hash}"), which changes with it: every one is looked at.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace nimbrel {

enum class CacheRecord { clean, dirty, unreadable };

// What the record at `path` says. A record rclone could not decode (not JSON, not an object,
// "Dirty" not a boolean) is unreadable; one without "Dirty" is clean, as rclone reads it.
CacheRecord readCacheRecord(const std::string& path);

struct UnsentFile {
    std::string remote;  // the folder under vfs/ and vfsMeta/
    std::string path;    // the file's path in the drive, "/"-separated
    bool operator==(const UnsentFile&) const = default;
};

// The files of the cache at `cacheDirectory` not yet in the bucket: those whose copy is there and
// whose record is dirty, or unreadable (rclone would drop that copy). Sorted by path; empty when
// the cache is missing. A folder that can't be read is passed over, the walk goes on, and
// `unreadable` (when given) gets one line for each: its path and why.
std::vector<UnsentFile> unsentFiles(const std::string& cacheDirectory,
                                    std::vector<std::string>* unreadable = nullptr);

// Whether `file` is still to send: its copy is there and its record is dirty or unreadable.
bool isUnsent(const std::string& cacheDirectory, const UnsentFile& file);

// "a.txt, sub/b.txt, … (7 files)": at most `shown` paths, each as escapedName() gives it, for one
// progress line.
std::string unsentSummary(const std::vector<UnsentFile>& files, std::size_t shown = 5);

// Whether `args`, a command line, is an `rclone mount`'s.
bool isRcloneMount(const std::vector<std::string>& args);
// The arguments of process `pid`, when it is ours (by our effective uid) and an `rclone mount`.
std::optional<std::vector<std::string>> rcloneMountArguments(pid_t pid);

// The `rclone mount` processes of our uid that serve the cache at `cacheDirectory` (their command
// line names it after --cache-dir).
std::vector<pid_t> rcloneProcessesOf(const std::string& cacheDirectory);

// How far the processes `pids` have read the copies of the cache at `cacheDirectory`: the sum of
// the positions of their descriptors open on a file under vfs/. An upload reads its copy from
// start to end, so a sum that changes is data going out, however large the file.
std::uint64_t cacheReadPosition(const std::vector<pid_t>& pids, const std::string& cacheDirectory);

struct DrainOptions {
    // How long the drain goes on while nothing moves: no file reaches the bucket and no upload
    // reads on.
    std::chrono::steady_clock::duration stallLimit = std::chrono::minutes(2);
    // The shortest wait between two looks; it grows with the time a look takes, so the drain of
    // a large cache takes a small share of a core.
    std::chrono::milliseconds pollInterval = std::chrono::milliseconds(500);
    // What the uploads have read so far (any change is progress); empty: cacheReadPosition() of
    // rcloneProcessesOf() the cache.
    std::function<std::uint64_t()> readPosition;
    // Told, one line each, of the folders of the cache that can't be read.
    std::function<void(const std::string&)> unreadable;
};

// Waits until no file is left to send, `stallLimit` passes without progress, or `stop`. The cache
// is walked once at the start and once more when the files found are all sent (for those saved
// meanwhile); in between only the records of the files left are looked at, and read again only
// when they changed. `progress` is told the files left at the start and whenever their number
// changes. Returns what is left.
std::vector<UnsentFile> waitForWriteCacheDrain(
    const std::string& cacheDirectory, const DrainOptions& options, std::stop_token stop,
    const std::function<void(const std::vector<UnsentFile>&)>& progress);

struct KeptFiles {
    std::string folder;  // the folder made for this run; empty when nothing was moved
    struct Kept {
        std::string path;  // in the drive
        std::string keptAs;
    };
    std::vector<Kept> kept;
    struct Failed {
        std::string path;
        std::string reason;
    };
    // Left in the cache with their record, so a later mount still uploads them.
    std::vector<Failed> failed;
};

// Moves the copies of `files` out of the cache at `cacheDirectory` (which nothing serves any
// more) into a new folder "<keepRoot>/<local date and time>" under their paths in the drive, made
// 0700, replacing nothing, and then removes their records so that no later mount uploads a file
// that is no longer there. A record goes only once its file is safely out (on disk in the new
// folder and gone from the cache); a file that can't be moved keeps its record.
KeptFiles keepUnsentFiles(const std::string& cacheDirectory, const std::vector<UnsentFile>& files,
                          const std::string& keepRoot);

// rclone's name for a connection-string remote of `backend` whose options differ from the
// defaults by `options` (name to value, from the connection string and the backend's flags):
// ":<backend>{<hash>}", the folder its write cache uses. The hash is rclone's: the options written
// sorted as name='value' joined by commas, MD5, URL-safe base64 without padding, first five
// characters.
std::string rcloneRemoteName(const std::string& backend,
                             const std::map<std::string, std::string>& options);

// The unsent files of every remote folder but `current`, which a mount of `current` never sends:
// left by a mount whose connection string was another (an earlier version's). None unless
// `current` has a folder of records in the cache, so a name rclone came to make differently
// never makes a served file look stray.
std::vector<UnsentFile> strayUnsentFiles(const std::string& cacheDirectory,
                                         const std::string& current);

// "<real home>/Nimbrel Drive unsent files".
std::string defaultUnsentFilesDirectory();

}  // namespace nimbrel
