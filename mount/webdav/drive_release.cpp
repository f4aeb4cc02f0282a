#include "mount/webdav/drive_release.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "mount/webdav/write_cache.hpp"
#include "platform/processes.hpp"
#include "platform/utf8.hpp"

namespace nimbrel {

namespace {

// Whether `args`, an `rclone mount`'s command line, names `mountPoint`.
bool namesMountPoint(const std::vector<std::string>& args, const std::string& mountPoint) {
    return args.size() > 2 && std::find(args.begin() + 2, args.end(), mountPoint) != args.end();
}

bool isMountAt(pid_t pid, const std::string& mountPoint) {
    auto args = rcloneMountArguments(pid);
    return args && namesMountPoint(*args, mountPoint);
}

bool waitForEnd(const std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        bool all = true;
        for (pid_t pid : pids) all = all && processEnded(pid);
        if (all) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

std::string fileCount(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " file" : " files");
}

}  // namespace

std::vector<pid_t> rcloneMountsAt(const std::string& mountPoint) {
    std::vector<pid_t> found;
    forEachOwnProcess([&](pid_t pid, const ProcessFacts&) {
        // forEachOwnProcess has checked the owner.
        const auto args = processArguments(pid);
        if (isRcloneMount(args) && namesMountPoint(args, mountPoint)) found.push_back(pid);
    });
    return found;
}

bool endRcloneMounts(const std::vector<pid_t>& pids, const std::string& mountPoint,
                     std::chrono::milliseconds grace) {
    // rclone ends its mount on SIGTERM; one that does not is killed. Each is checked again right
    // before its signal, so that a process id taken over meanwhile is left alone.
    for (pid_t pid : pids)
        if (isMountAt(pid, mountPoint)) ::kill(pid, SIGTERM);
    if (waitForEnd(pids, grace)) return true;
    for (pid_t pid : pids)
        if (!processEnded(pid) && isMountAt(pid, mountPoint)) ::kill(pid, SIGKILL);
    return waitForEnd(pids, std::chrono::seconds(5));
}

DriveRelease releaseWebDAVDrive(WebDAVDrive& drive, std::chrono::steady_clock::duration stallLimit,
                                std::stop_token stop,
                                const std::function<void(const std::string&)>& say,
                                const std::function<void(const std::string&)>& complain) {
    const std::string mountPoint = drive.mountPointPath();
    const std::string cache = drive.cacheDirectory();
    drive.setReporter(say);
    // A live drive drains, unmounts (never lazily: a program that still uses it keeps it) and
    // keeps aside what is left; a dead one is detached.
    const bool live = drive.isMounted();
    try {
        drive.unmount(stop);
    } catch (const DriveMountError& error) {
        complain("Nimbrel Drive is still mounted at " + escapedName(mountPoint) +
                 ", so its write cache stays as it is: " + error.detail() +
                 " Close the files and folders open in it (and leave it in every terminal), then "
                 "run this again.");
        return DriveRelease::stillMounted;
    }
    if (live) say("Unmounted Nimbrel Drive (" + escapedName(mountPoint) + ").");

    // Detached lazily, the drive may still be served to programs that had it open, by an rclone
    // mount of ours that still writes to the cache: it ends before anything of the cache moves.
    if (auto detached = rcloneMountsAt(mountPoint); !detached.empty()) {
        say("Nimbrel Drive was detached from " + escapedName(mountPoint) +
            " while its rclone mount still runs (process " + std::to_string(detached.front()) +
            "): waiting for its uploads, then ending it.");
        DrainOptions options;
        options.stallLimit = stallLimit;
        auto left =
            waitForWriteCacheDrain(cache, options, stop, [&](const std::vector<UnsentFile>& files) {
                say("Waiting for " + fileCount(files.size()) +
                    " of Nimbrel Drive to reach the bucket: " + unsentSummary(files));
            });
        if (!endRcloneMounts(detached, mountPoint)) {
            complain("The rclone mount of Nimbrel Drive (process " +
                     std::to_string(detached.front()) +
                     ") did not end, so its write cache stays as it is. End it, then run this "
                     "again.");
            return DriveRelease::stillMounted;
        }
        say("Ended the rclone mount of the detached drive.");
    }
    // What a dead or detached drive left in the cache, and what the unmount could not move.
    if (!live) drive.keepUnsentFiles();
    std::vector<std::string> unreadable;
    auto left = unsentFiles(cache, &unreadable);
    if (!left.empty() || !unreadable.empty()) {
        complain(left.empty()
                     ? "A folder of the drive's write cache " + escapedName(cache) +
                           " can't be read (" + unreadable.front() +
                           "): it may hold files that never reached the bucket, so the cache "
                           "stays."
                     : fileCount(left.size()) +
                           " that never reached the bucket stay in the drive's write cache " +
                           escapedName(cache) +
                           ", which sends them when the drive is next "
                           "mounted: " +
                           unsentSummary(left));
        return DriveRelease::cacheKept;
    }
    return DriveRelease::released;
}

}  // namespace nimbrel
