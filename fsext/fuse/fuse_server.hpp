#pragma once

// Serves a stub volume through the kernel's FUSE interface (libfuse3, low-level API): each
// kernel request becomes one volume operation, and the volume's reply becomes the kernel's.
// Inode numbers are node identifiers, the kernel's root (1) being node 2; readdir offsets are
// the volume's listing cookies; every modifying request answers EROFS.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "fsext/kernel_item_table.hpp"
#include "fsext/nimbrel_storage_volume.hpp"

struct fuse_req;
struct fuse_session;

namespace nimbrel {

struct FuseMountOptions {
    // Mounted read-only, so the kernel refuses changes before they reach us. Tests mount
    // writable to see the volume's own refusals come through.
    bool readOnly = true;
    // SIGTERM, SIGINT and SIGHUP end serve(), also when they come before it starts: the
    // handlers are in place before the mount appears. One server per process can have them.
    bool exitOnSignals = false;
};

class FuseServer {
public:
    // Mounts at `mountPoint` (fsname and subtype "NimbrelStorage"). Null with `error` set when
    // it cannot be mounted. Requests wait in the kernel until serve().
    static std::unique_ptr<FuseServer> mount(const std::string& mountPoint,
                                             const FuseMountOptions& options, std::string& error);
    // Detaches the process from its terminal (libfuse's daemonize) after a successful mount;
    // the parent exits 0 once the child is set up. False when that fails.
    static bool daemonize();

    // Waits for every reply still owed, unmounts when still mounted and ends the session.
    ~FuseServer();
    FuseServer(const FuseServer&) = delete;
    FuseServer& operator=(const FuseServer&) = delete;

    // Serves `volume`, whose activate gave `root`, on several threads until it is unmounted,
    // stop() is called or one of the signals arrives. Returns 0 or the number of that signal,
    // or a negative errno. Called once.
    int serve(std::shared_ptr<NimbrelStorageVolume> volume, FSItemRef root);
    // Ends serve() from another thread by detaching the mount (by aborting our connection when
    // another mount stands on ours; see unmount()).
    void stop();
    // Waits for every reply still owed, then unmounts; does nothing the second time. Only our own
    // mount is ever ended: when another mount has been stacked on the same mount point, unmounting
    // the path would take that one, so our connection is ended instead and our mount stays,
    // covered and answering "Transport endpoint is not connected", until it is unmounted in turn.
    void unmount();

    // The items the kernel holds; null before serve().
    const KernelItemTable* items() const { return table_.get(); }

private:
    explicit FuseServer(std::string mountPoint) : mountPoint_(std::move(mountPoint)) {}

    // Held by every request until its reply has gone out.
    using Pending = std::shared_ptr<void>;
    Pending pending();
    void waitForReplies();

    // Whether the top mount at the mount point is one of our connection (or ours is unknown).
    bool ownMountOnTop() const;
    // Drops our end of the kernel connection, which aborts it, and ends the session's mount state
    // without touching the mount point.
    void endConnection();

    static FuseServer& of(fuse_req* req);
    // Replies with the entry of `item`, counted as one lookup the kernel now holds.
    void replyEntry(fuse_req* req, FSItemRef item, Pending pending);

    friend struct FuseCallbacks;

    std::shared_ptr<NimbrelStorageVolume> volume_;
    std::unique_ptr<KernelItemTable> table_;
    std::string mountPoint_;
    // Our connection's device ("0:53") from the mount table right after mounting; empty when
    // unknown.
    std::string device_;
    fuse_session* session_ = nullptr;
    bool signalHandlers_ = false;
    std::atomic<bool> unmounted_{false};
    std::mutex pendingMutex_;
    std::condition_variable pendingDone_;
    std::size_t pendingCount_ = 0;
};

}  // namespace nimbrel
