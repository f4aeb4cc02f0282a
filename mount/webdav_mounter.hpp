#pragma once

// The default backend: the local WebDAV bridge (a separate agent on port 9007) mounted with
// `rclone mount` at "<volumes folder>/<bridge host>". Whether it is mounted is read from the mount
// table at every call; the mounter keeps no mount state of its own and writes nothing to the mount
// log (but for the owner check below). The mount keeps a bounded write cache in the user's cache folder, so that programs can
// append, open files read-write and save by renaming over a file, which WebDAV alone cannot do.
//
// The bridge's port is open to every account of the computer: before anything is sent there,
// the socket listening on it must be this user's, and the bridge's credential goes with every
// request (the reachability check's header, rclone's environment). A mounted drive whose port
// changes hands is detached by the watchdog's probe.

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include <unistd.h>

#include "core/drive_mounter.hpp"
#include "mount/mount_table.hpp"
#include "platform/clock.hpp"
#include "platform/guarded.hpp"

namespace nimbrel {

struct WebDAVMounterConfig {
    // The bridge's host name or IPv4 address; the port and the path "/" are the bridge's own.
    std::string bridgeHost = "127.0.0.1";
    int bridgePort = 9007;  // fixed for the real bridge; tests serve on a free port
    std::string rclonePath = "/usr/bin/rclone";
    std::string umountPath = "/usr/bin/umount";
    std::string fusermountPath = "/usr/bin/fusermount3";
    // The table read and the user it is read for; root unmounts with umount, others with
    // fusermount3.
    MountTableSource mountTable;
    Clock::Duration mountTimeLimit = std::chrono::seconds(90);
    // Starts the bridge when it does not answer (the shared instance asks the user's service
    // manager for its unit): none when the start went through, else why not. Empty: the bridge
    // is left as it is.
    std::function<std::optional<std::string>(std::stop_token)> startBridge;
    // Why the bridge the application runs itself has ended or couldn't be started, once it has
    // (the shared instance: ownDriveBridgeFailure); the mount then fails saying so instead of
    // waiting. Empty: the bridge is only asked.
    std::function<std::optional<std::string>()> ownBridgeFailure;
    // What to do about a bridge that stays silent (the shared instance: driveBridgeSilenceAdvice);
    // empty: a general line.
    std::function<std::string()> silenceAdvice;
    // Where a bridge that answers but fails says why (driveBridgeJournalAdvice).
    std::function<std::string()> journalAdvice;
    // The bucket's answer to the saved keys in one line (checkDriveBucket), asked when the bridge
    // answers but fails; none: nothing to add.
    std::function<std::optional<std::string>(std::stop_token)> checkBucket;
    // How long a started bridge may take before it answers.
    Clock::Duration bridgeStartWait = std::chrono::seconds(20);
    // The bridge's credential file; empty: driveBridgeCredentialPath(). A missing file: the
    // requests carry no credential (a bridge started without one).
    std::string credentialPath;
    // The user the bridge's port must belong to.
    uid_t owner = ::geteuid();
    // rclone's write cache; empty: "nimbrel-storage/webdav" in the user's cache folder
    // ($XDG_CACHE_HOME, else ~/.cache).
    std::string cacheDirectory;
    // The mount's own log (rclone's --log-file, started afresh at each mount); empty:
    // UploadWatch::defaultLogFile(), beside the mount log.
    std::string logFile;
    // Told whether the drive is mounted each time the mounter finds out (a look at the table, a
    // mount, an unmount): the shared instance has the upload watch follow the drive's log while
    // it is. Empty: nobody is told.
    std::function<void(bool mounted)> mountObserved;
};

class WebDAVMounter final : public WatchableMounter {
public:
    static constexpr Clock::Duration reachabilityTimeout = std::chrono::seconds(2);
    static constexpr Clock::Duration unmountTimeLimit = std::chrono::seconds(15);
    // The write cache's bound: files not open are dropped from it beyond this size or age.
    static constexpr const char* cacheMaxSize = "2G";
    static constexpr const char* cacheMaxAge = "1h";
    // How long a look at the mount point may take when telling a dead mount from a live one.
    static constexpr Clock::Duration livenessProbeTimeout = std::chrono::seconds(1);

    explicit WebDAVMounter(WebDAVMounterConfig config = {});

    // The process-wide instance, for the real bridge.
    static WebDAVMounter& shared();

    // "http://<host>:<port>/": what the mount table shows as the source of the bridge's mount.
    const std::string& serverURL() const { return serverURL_; }
    // volumePath(<host>), where a mount is made.
    std::string mountPointPath() const;

    MountBackend backend() const override { return MountBackend::webdavBridge; }
    // The bridge's mount in the volumes folder, unless it is dead (its rclone gone).
    std::optional<std::string> mountedURL() override;
    bool isMounted() override { return mountedURL().has_value(); }
    std::optional<std::string> mountPoint() const override { return mountPointPath(); }
    // Returns the mount point, detaching a dead mount of the bridge first, and starting the bridge
    // of a live one that does not answer (the drive stays mounted); throws
    // DriveMountError::serverUnreachable when the bridge does not answer within 2 s and, where it
    // can be started, not within bridgeStartWait of its start either;
    // DriveMountError::mountFailed when it answers 500 or more (with what the bucket says), when
    // the bridge we run ourselves ends, or when the mount cannot be made.
    std::string mount(std::stop_token stop) override;
    // Detaches a dead mount too. Throws DriveMountError::unmountFailed (last three output lines,
    // redacted) when the volume stays mounted.
    void unmount(std::stop_token stop) override;
    std::optional<std::string> lastError() const override { return error_.get(); }

    // A HEAD request to serverURL() with the bridge's credential, made only when the port is
    // ours: true on any HTTP status below 500; false on errors, time-out, a stop request or a
    // port held by another user.
    bool isServerReachable(Clock::Duration timeout, std::stop_token stop) const;

    // One line naming the port and the other uid when another user's program listens on the
    // bridge's port (or who listens can't be told); none when the port is free or ours.
    std::optional<std::string> foreignListener() const;

    // WatchableMounter: a mounted drive whose port another user holds is detached at once (a
    // line in the mount log) and reported as foreignListener; one whose bridge does not answer is
    // bridgeDown. recover() is mount(): it starts the bridge of a live drive without unmounting
    // it, and mounts a detached drive again, which refuses while the port stays foreign.
    MountProbeResult probe(Clock::Duration timeout, std::stop_token stop) override;
    std::string recover(std::stop_token stop) override;

private:
    // The bridge's credential file (config, else the state folder's).
    std::string credentialPath() const;
    // Creates the mount point and runs rclone; throws DriveMountError::mountFailed saying what
    // went wrong (the mount point and the reason, or rclone's last output lines).
    std::string mountViaRclone(std::stop_token stop);
    // Makes sure the bridge answers, starting it when it does not; throws what mount() throws for
    // a bridge that can't be reached or can't serve.
    void requireBridge(std::stop_token stop);
    // The status of the HEAD request of isServerReachable; none when there is no answer.
    std::optional<int> bridgeStatus(Clock::Duration timeout, std::stop_token stop) const;
    // Starts the bridge and waits for its answer: its status, none when it can't be started or
    // stays silent. `failure`: the whole message when starting failed or the bridge we run
    // ourselves ended.
    std::optional<int> startBridgeAndWait(std::stop_token stop,
                                          std::optional<std::string>& failure) const;
    // The message for a bridge that answers `status` (500 or more): it runs, but can't serve.
    std::string failingBridgeText(int status, std::stop_token stop) const;
    // The write cache's folder (config, else the user's cache folder).
    std::string cacheDirectory() const;
    std::string logFile() const;
    void observe(bool mounted) const {
        if (config_.mountObserved) config_.mountObserved(mounted);
    }
    [[noreturn]] void fail(DriveMountError error);

    // Where the mount table lists the bridge mounted in our volumes folder, dead or alive.
    std::optional<std::string> listedMountPoint();
    // Whether the mount at `mountPoint` is dead: a bounded look at it fails with "Transport
    // endpoint is not connected" (its rclone is gone).
    static bool isDeadMount(const std::string& mountPoint);
    // Detaches a dead mount. None once it has left the table, else why it stays.
    std::optional<std::string> detachDeadMount(const std::string& mountPoint, std::stop_token stop);

    const WebDAVMounterConfig config_;
    const std::string serverURL_;
    Guarded<std::optional<std::string>> error_;
};

}  // namespace nimbrel
