#pragma once

// The default backend: the local WebDAV bridge (a separate agent on port 9007) mounted with
// `rclone mount` at "<volumes folder>/<bridge host>". Whether it is mounted is read from the mount
// table at every call; the mounter keeps no mount state of its own and writes to the mount log
// only about the owner check below and the write cache. The mount keeps a bounded write cache in
// the user's cache folder, so that programs can append, open files read-write and save by renaming
// over a file, which WebDAV alone cannot do. A file saved there reaches the bucket a few seconds
// after it is closed: an unmount waits for that, and keeps aside what still could not be sent.
//
// The bridge's port is open to every account of the computer: the bridge proves who it is with
// TLS (a server certificate of the user's own authority, for 127.0.0.1) before anything of ours
// is sent, and takes only clients presenting the user's client certificate (the reachability
// check, rclone's mount). A server on the port that fails that proof is another program: the
// mount refuses it and says so, naming its account when the kernel's tables show another one.
// A mounted drive whose bridge does not answer (gone, silent, or its port taken) stays mounted and
// keeps what is saved in its write cache; the watchdog's probe names the cause and, for as long
// as the drive is mounted, has it cured: the bridge started, or ended (only a process proven
// ours) and started again, a dead mount mounted again, stale certificates remounted.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <unistd.h>

#include "core/drive_mounter.hpp"
#include "mount/mount_table.hpp"
#include "mount/webdav/bridge_runner.hpp"
#include "mount/webdav/cache_space.hpp"
#include "mount/webdav/drive_bridge.hpp"
#include "mount/webdav/upload_watch.hpp"
#include "platform/clock.hpp"
#include "platform/guarded.hpp"
#include "platform/loopback_http.hpp"

namespace nimbrel {

struct WebDAVDriveConfig {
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
    // Who runs the bridge: asked to start it when it does not answer, to restart it when it
    // runs but stays silent, and for advice and the bucket's verdict (the shared instance:
    // SystemBridgeRunner::shared()). Empty: the bridge is left as it is.
    std::shared_ptr<BridgeRunner> bridge;
    // How long a started bridge may take before it answers.
    Clock::Duration bridgeStartWait = std::chrono::seconds(20);
    // The bridge's authority and our client certificate; empty: driveBridgeTls().
    DriveBridgeTls tls;
    // The user whose bridge it is: a listener of another uid is named as such.
    uid_t owner = ::geteuid();
    // rclone's write cache; empty: "nimbrel-storage/webdav" in the user's cache folder
    // ($XDG_CACHE_HOME, else ~/.cache).
    std::string cacheDirectory;
    // Where an unmount keeps the files that never reached the bucket; empty:
    // defaultUnsentFilesDirectory().
    std::string unsentFilesDirectory;
    // How long an unmount waits for the write cache to drain while no file of it reaches the
    // bucket.
    Clock::Duration drainStallLimit = std::chrono::minutes(2);
    // The mount's own log (rclone's --log-file, started afresh at each mount); empty:
    // UploadWatch::defaultLogFile(), beside the mount log.
    std::string logFile;
    // Follows the drive's log while the drive is mounted (told each time the mounter finds out:
    // a look at the table, a mount, an unmount); the shared instance: UploadWatch::shared().
    // Empty: no watch.
    std::shared_ptr<UploadWatch> uploadWatch;
    // Where the fingerprints of the TLS files the mounted drive was started with are kept, so
    // that a later run of the application still tells renewed certificates from the mount's;
    // empty: "drive-mount-tls" beside the folder of the authority's file.
    std::string mountedTlsRecord;
    // How little free space on the write cache's disk makes the drive read-only, and how much
    // more makes it take saves again.
    CacheSpacePolicy cacheSpace;
};

class WebDAVDrive final : public WatchableMounter {
public:
    static constexpr Clock::Duration reachabilityTimeout = std::chrono::seconds(2);
    static constexpr Clock::Duration unmountTimeLimit = std::chrono::seconds(15);
    // The write cache's bound: files not open are dropped from it beyond this size or age.
    static constexpr const char* cacheMaxSize = "2G";
    static constexpr const char* cacheMaxAge = "1h";
    // What rclone's WebDAV remote is told the bridge is (see mountViaRclone).
    static constexpr const char* webdavVendor = "owncloud";
    // How long a look at the mount point may take when telling a dead mount from a live one.
    static constexpr Clock::Duration livenessProbeTimeout = std::chrono::seconds(1);
    // How long a remount for stale certificates waits for the write cache while no file of it
    // reaches the bucket: the mount still holds the certificates it was started with, which the
    // bridge mostly no longer takes, so a file it can't send waits for the new mount instead.
    static constexpr Clock::Duration remountDrainStall = std::chrono::seconds(15);

    explicit WebDAVDrive(WebDAVDriveConfig config = {});

    // The process-wide instance, for the real bridge.
    static WebDAVDrive& shared();

    // "https://<host>:<port>/": what the mount table shows as the source of the bridge's mount
    // (an older drive's "http://" one is recognised too).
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
    // Waits first for the write cache to drain (drainStallLimit without progress at most, a line
    // in the mount log while it waits); what is still unsent after the unmount is moved out of the
    // cache into a new folder of unsentFilesDirectory, each file named in the mount log and in
    // lastError(). Detaches a dead mount too, leaving its cache for the next mount to send. Either
    // way the empty mount point goes. Throws DriveMountError::unmountFailed (last three output
    // lines, redacted) when the volume stays mounted.
    void unmount(std::stop_token stop) override { unmountReporting(stop, {}); }
    void unmountReporting(std::stop_token stop,
                          const std::function<void(std::size_t)>& waiting) override;
    std::optional<std::string> lastError() const override { return error_.get(); }

    // A HEAD request to serverURL() over TLS, sent only once the server has proved to be our
    // bridge: true on any HTTP status below 500; false on errors, time-out, a stop request, a
    // server that fails the proof, or TLS files of ours that are missing.
    bool isServerReachable(Clock::Duration timeout, std::stop_token stop) const;

    // One line naming the port and the other uid when another user's program listens on the
    // bridge's port (or who listens can't be told); none when the port is free or ours.
    std::optional<std::string> foreignListener() const;

    // Why the bridge's last check found another program where the bridge should be, as the
    // mount's message: another user on the port (foreignListener), or a server that failed the
    // TLS proof (its uid named when it is another user's), or TLS files of ours that can't be
    // loaded. Each new reason is also a "webdav: " line in the mount log. None otherwise.
    std::optional<std::string> bridgeRefusal() const;

    // WatchableMounter. The probe tells the causes apart (core/drive_mounter.hpp): a dead mount,
    // certificates that changed since the mount, another account on the port, a bridge that
    // refuses the connection (down) or takes it without a handshake within `timeout` (silent), a
    // verified bridge whose bucket does not answer in time or fails, and a listener that fails
    // the TLS check (stale certificates when it is proven our bridge, else a held port).
    MountProbeResult probe(Clock::Duration timeout, std::stop_token stop) override;
    // Cures `cause`: starts a bridge that is down and restarts a silent one (the drive stays
    // mounted), restarts the bridge when it fails the check and remounts after a drain for stale
    // certificates (what could not drain stays in the cache for the new mount to send), detaches
    // and mounts a dead mount again. Returns the mount point; throws what mount() throws.
    std::string recover(const MountProbeResult& cause, std::stop_token stop) override;
    bool healsForever() const override { return true; }

    // The write cache's folder (config, else the user's cache folder).
    std::string cacheDirectory() const;

    // Told, a line at a time, what an unmount waits for and each file it keeps aside (the
    // command line's --release-drive prints them). Set before the drive is used.
    void setReporter(std::function<void(const std::string&)> reporter) {
        reporter_ = std::move(reporter);
    }
    // After an unmount: moves what is still unsent out of the cache. The message naming them for
    // lastError(); none when nothing was left.
    std::optional<std::string> keepUnsentFiles() const;

    // The drive's answer to the write cache's free space. probe() reports cacheDiskLow (the
    // message in `detail`) while the drive is read-only for want of space, or must become so, or
    // may take saves again; spaceWantsReadOnly() then says which mode the cure is.
    // remountForSpace() is that cure: it drains the write cache, unmounts (keeping aside what
    // can't be sent) and mounts again, read-only (`rclone mount --read-only`) or not, and says so
    // in the mount log. A drive already in that mode is left as it is. Returns the mount point;
    // throws what unmount() and mount() throw.
    bool spaceWantsReadOnly();
    std::string remountForSpace(bool readOnly, std::stop_token stop);
    // One whole entry of the mount's log: a save it says ran out of room in the write cache is
    // taken out of the cache before rclone sends what was written (cutShortSave), kept in
    // unsentFilesDirectory and named in the mount log.
    void keepCutShortSave(std::string_view entry) const;

private:
    void report(const std::string& line) const {
        if (reporter_) reporter_(line);
    }
    // The bridge's TLS files (config, else the state folder's).
    DriveBridgeTls tls() const;
    // The message for a TLS file of ours that is missing; none when all can be read.
    std::optional<std::string> missingTlsFile() const;
    // Keeps `why` as the last check's reason (bridgeRefusal) and writes it to the mount log when
    // it is new.
    void noteRefusal(std::optional<std::string> why) const;
    // Creates the mount point and runs rclone; throws DriveMountError::mountFailed saying what
    // went wrong (the mount point and the reason, or rclone's last output lines).
    std::string mountViaRclone(std::stop_token stop);
    // Makes sure the bridge answers, starting it when it does not; throws what mount() throws for
    // a bridge that can't be reached or can't serve.
    void requireBridge(std::stop_token stop);
    // The HEAD request of isServerReachable, its refusals noted (bridgeRefusal).
    LoopbackAnswer askBridge(Clock::Duration timeout, std::stop_token stop) const;
    // Its status; none when there is no answer from our bridge (bridgeRefusal then says why,
    // when it can).
    std::optional<int> bridgeStatus(Clock::Duration timeout, std::stop_token stop) const;
    // Starts the bridge (or, `restart`, ends the one that holds the port, proven ours, and starts
    // it again) and waits for its answer: its status, none when it can't be started or stays
    // silent. `failure`: the whole message when starting failed or the bridge we run ourselves
    // ended.
    std::optional<int> startBridgeAndWait(std::stop_token stop, std::optional<std::string>& failure,
                                          bool restart = false) const;
    // The fingerprints of the authority's and the client certificate's files ("<sha256>
    // <sha256>"); none when either can't be read.
    std::optional<std::string> tlsFingerprints() const;
    std::string mountedTlsRecordPath() const;
    // Keeps the fingerprints of the files a mount was just made with.
    void recordMountedTls() const;
    // How the TLS files differ from those the mounted drive was started with; none when they
    // don't (or no record says: a drive an earlier version mounted, recorded from now on).
    std::optional<std::string> mountedTlsChange() const;
    // Unmounts after the write cache has drained as far as it still can (remountDrainStall
    // without a file going) and mounts again; what could not drain stays in the cache, which the
    // new mount sends.
    std::string remountKeepingCache(std::stop_token stop);
    // The message for a bridge that answers `status` (500 or more): it runs, but can't serve.
    std::string failingBridgeText(int status, std::stop_token stop) const;
    std::string logFile() const;
    void observe(bool mounted) const {
        if (!config_.uploadWatch) return;
        if (mounted) {
            config_.uploadWatch->follow();
        } else {
            config_.uploadWatch->forget();
        }
    }
    [[noreturn]] void fail(DriveMountError error);

    // Where the mount table lists the bridge mounted in our volumes folder, dead or alive.
    std::optional<std::string> listedMountPoint();
    // Whether the mount at `mountPoint` is dead: a bounded look at it fails with "Transport
    // endpoint is not connected" (its rclone is gone).
    static bool isDeadMount(const std::string& mountPoint);
    // Detaches a dead mount. None once it has left the table, else why it stays. The files its
    // write cache still holds are left there for the next mount to send, and counted in the mount
    // log; the mount point goes when empty.
    std::optional<std::string> detachDeadMount(const std::string& mountPoint, std::stop_token stop);
    // Before an unmount: waits for the write cache to drain, saying so in the mount log; `waiting`
    // is told how many files are left whenever that changes, and 0 at the end. It gives up once
    // no file has gone for `stallLimit` (none: the config's drainStallLimit).
    void drainWriteCache(std::stop_token stop, const std::function<void(std::size_t)>& waiting = {},
                         std::optional<Clock::Duration> stallLimit = std::nullopt) const;
    // Moves out of the cache, naming each in the mount log, what earlier mounts under another
    // connection string left unsent: the mount just made never sends it. The message naming them
    // for lastError(); none when there were none.
    std::optional<std::string> keepStrayFiles() const;

    // The space check of probe(): cacheDiskLow when the drive's mode and the free space
    // disagree, or while it is read-only for want of space; none otherwise.
    std::optional<MountProbeResult> cacheSpaceCause();
    // Whether the mount table lists the drive's mount read-only; none when it is not listed.
    std::optional<bool> listedReadOnly();

    const WebDAVDriveConfig config_;
    const std::string serverURL_;
    Guarded<std::optional<std::string>> error_;
    mutable Guarded<std::optional<std::string>> refusal_;
    std::function<void(const std::string&)> reporter_;
    // The mode the last remountForSpace() asked for: a mount within the margin keeps it.
    Guarded<bool> readOnlyForSpace_{false};
};

}  // namespace nimbrel
