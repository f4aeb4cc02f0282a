#define FUSE_USE_VERSION 35
#include "fsext/fuse/fuse_server.hpp"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <utility>
#include <vector>

#include "platform/errno_text.hpp"
#include "platform/file_util.hpp"
#include "platform/mount_info.hpp"

namespace nimbrel {

namespace {

constexpr const char* kSubtype = "NimbrelStorage";

struct MountEntry {
    std::string id;
    std::string parent;
    std::string device;  // "major:minor"
    std::string type;
};

// The mount on top at `path`: of the mounts there, the one no other mount there stands on.
std::optional<MountEntry> topMountAt(const std::string& path) {
    const auto table = readWholeFile("/proc/self/mountinfo");
    if (!table) return std::nullopt;
    std::vector<MountEntry> here;
    forEachMountInfoLine(*table, [&](const MountInfoFields& fields) {
        if (unescapeMountInfo(fields.mountPoint) != path) return;
        here.push_back({std::string(fields.mountId), std::string(fields.parentId),
                        std::string(fields.deviceNumber), unescapeMountInfo(fields.fsType)});
    });
    for (const auto& candidate : here) {
        bool covered = false;
        for (const auto& other : here) covered = covered || other.parent == candidate.id;
        if (!covered) return candidate;
    }
    return std::nullopt;
}

// The tree never changes, so the kernel may keep names and attributes for a while.
constexpr double kCacheSeconds = 1.0;

struct stat statOf(const FSItemAttributes& a) {
    struct stat st {};
    st.st_ino = a.fileID.value_or(0);
    st.st_mode = (a.type == FSItemType::directory ? S_IFDIR : S_IFREG) | a.mode.value_or(0);
    st.st_nlink = a.linkCount.value_or(1);
    st.st_uid = a.uid.value_or(0);
    st.st_gid = a.gid.value_or(0);
    st.st_size = static_cast<off_t>(a.size.value_or(0));
    st.st_blocks = static_cast<blkcnt_t>((a.allocSize.value_or(0) + 511) / 512);
    st.st_blksize = 4096;
    return st;
}

// Packs listing entries into the reply buffer the kernel asked for, refusing the first entry
// that does not fit.
class FuseEntryPacker : public FSDirectoryEntryPacker {
public:
    FuseEntryPacker(fuse_req_t req, std::size_t size) : req_(req), buffer_(size) {}
    bool packEntry(const FSFileName& name, FSItemType type, std::uint64_t itemID,
                   std::uint64_t nextCookie, const FSItemAttributes*) override {
        struct stat st {};
        st.st_ino = itemID;
        st.st_mode = type == FSItemType::directory ? S_IFDIR : S_IFREG;
        std::size_t left = buffer_.size() - used_;
        std::size_t needed =
            fuse_add_direntry(req_, buffer_.data() + used_, left, name.data().c_str(), &st,
                              static_cast<off_t>(nextCookie));
        if (needed > left) return false;
        used_ += needed;
        return true;
    }
    const char* data() const { return buffer_.data(); }
    std::size_t used() const { return used_; }

private:
    fuse_req_t req_;
    std::vector<char> buffer_;
    std::size_t used_ = 0;
};

}  // namespace

// The libfuse callbacks: each finds its server, takes the items the kernel named and starts the
// matching volume operation, whose reply answers the kernel.
struct FuseCallbacks {
    static FSItemRef itemOrStale(fuse_req_t req, fuse_ino_t ino) {
        auto item = FuseServer::of(req).table_->item(ino);
        if (!item) fuse_reply_err(req, ESTALE);
        return item;
    }

    static void replyError(fuse_req_t req, int error) { fuse_reply_err(req, error); }

    static void lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
        auto& s = FuseServer::of(req);
        auto directory = itemOrStale(req, parent);
        if (!directory) return;
        s.volume_->lookupItemNamed(
            FSFileName(name), std::move(directory),
            [&s, req, p = s.pending()](FSItemRef item, std::optional<FSFileName>, int error) {
                if (error) return replyError(req, error);
                s.replyEntry(req, std::move(item), p);
            });
    }

    static void forget(fuse_req_t req, fuse_ino_t ino, std::uint64_t nlookup) {
        FuseServer::of(req).table_->forget(ino, nlookup);
        fuse_reply_none(req);
    }

    static void forgetMulti(fuse_req_t req, std::size_t count, fuse_forget_data* forgets) {
        auto& s = FuseServer::of(req);
        for (std::size_t i = 0; i < count; ++i)
            s.table_->forget(forgets[i].ino, forgets[i].nlookup);
        fuse_reply_none(req);
    }

    static void getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
        auto& s = FuseServer::of(req);
        auto item = itemOrStale(req, ino);
        if (!item) return;
        s.volume_->getAttributes(FSItemGetAttributesRequest::all(), std::move(item),
                                 [req, p = s.pending()](auto attributes, int error) {
                                     if (error) return replyError(req, error);
                                     auto st = statOf(*attributes);
                                     fuse_reply_attr(req, &st, kCacheSeconds);
                                 });
    }

    static void readdir(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t offset,
                        fuse_file_info*) {
        auto& s = FuseServer::of(req);
        auto item = itemOrStale(req, ino);
        if (!item) return;
        auto packer = std::make_shared<FuseEntryPacker>(req, size);
        s.volume_->enumerateDirectory(std::move(item), static_cast<std::uint64_t>(offset), 0,
                                      std::nullopt, packer,
                                      [req, packer, p = s.pending()](std::uint64_t, int error) {
                                          if (error) return replyError(req, error);
                                          fuse_reply_buf(req, packer->data(), packer->used());
                                      });
    }

    static void open(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
        if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC))
            return replyError(req, EROFS);
        fuse_reply_open(req, fi);
    }

    static void read(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t offset,
                     fuse_file_info*) {
        auto& s = FuseServer::of(req);
        auto item = itemOrStale(req, ino);
        if (!item) return;
        auto buffer = std::make_shared<FSMutableFileDataBuffer>(size);
        s.volume_->readFromFile(std::move(item), offset, static_cast<std::int64_t>(size), buffer,
                                [req, buffer, p = s.pending()](std::int64_t count, int error) {
                                    if (error) return replyError(req, error);
                                    fuse_reply_buf(req, buffer->bytes().data(),
                                                   static_cast<std::size_t>(count));
                                });
    }

    static void statfs(fuse_req_t req, fuse_ino_t) {
        auto& volume = *FuseServer::of(req).volume_;
        auto stats = volume.volumeStatistics();
        struct statvfs sv {};
        sv.f_bsize = stats.blockSize;
        sv.f_frsize = stats.blockSize;
        sv.f_blocks = stats.totalBlocks;
        sv.f_bfree = stats.freeBlocks;
        sv.f_bavail = stats.availableBlocks;
        sv.f_files = stats.totalFiles;
        sv.f_ffree = stats.freeFiles;
        sv.f_favail = stats.freeFiles;
        sv.f_namemax = volume.maximumNameLength();
        fuse_reply_statfs(req, &sv);
    }

    static void readlink(fuse_req_t req, fuse_ino_t ino) {
        auto& s = FuseServer::of(req);
        s.volume_->readSymbolicLink(
            s.table_->item(ino),
            [req, p = s.pending()](std::optional<FSFileName> target, int error) {
                if (error) return replyError(req, error);
                fuse_reply_readlink(req, target->data().c_str());
            });
    }

    // The reply to a request that would make an item: the volume refuses, so its error goes
    // back; were it ever to succeed, the new item would be answered as a lookup.
    static NimbrelStorageVolume::NamedItemReply madeItem(fuse_req_t req, FuseServer& s) {
        return [&s, req, p = s.pending()](FSItemRef item, std::optional<FSFileName>, int error) {
            if (error) return replyError(req, error);
            s.replyEntry(req, std::move(item), p);
        };
    }

    static void mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
        auto& s = FuseServer::of(req);
        auto type = S_ISDIR(mode) ? FSItemType::directory : FSItemType::file;
        s.volume_->createItemNamed(FSFileName(name), type, s.table_->item(parent), {},
                                   madeItem(req, s));
    }

    static void mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
        mknod(req, parent, name, mode | S_IFDIR, 0);
    }

    static void symlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name) {
        auto& s = FuseServer::of(req);
        s.volume_->createSymbolicLinkNamed(FSFileName(name), s.table_->item(parent), {},
                                           FSFileName(target), madeItem(req, s));
    }

    static void link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t parent, const char* name) {
        auto& s = FuseServer::of(req);
        auto item = s.table_->item(ino);
        s.volume_->createLinkToItem(
            item, FSFileName(name), s.table_->item(parent),
            [&s, req, item, p = s.pending()](std::optional<FSFileName>, int error) {
                if (error) return replyError(req, error);
                s.replyEntry(req, item, p);
            });
    }

    static void remove(fuse_req_t req, fuse_ino_t parent, const char* name) {
        auto& s = FuseServer::of(req);
        s.volume_->removeItem(nullptr, FSFileName(name), s.table_->item(parent),
                              [req, p = s.pending()](int error) { replyError(req, error); });
    }

    static void rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
                       const char* newName, unsigned int) {
        auto& s = FuseServer::of(req);
        s.volume_->renameItem(nullptr, s.table_->item(parent), FSFileName(name),
                              FSFileName(newName), s.table_->item(newParent), nullptr,
                              [req, p = s.pending()](std::optional<FSFileName>, int error) {
                                  replyError(req, error);
                              });
    }

    static void setattr(fuse_req_t req, fuse_ino_t ino, struct stat*, int, fuse_file_info*) {
        auto& s = FuseServer::of(req);
        s.volume_->setAttributes({}, s.table_->item(ino),
                                 [req, p = s.pending()](auto attributes, int error) {
                                     if (error) return replyError(req, error);
                                     auto st = statOf(*attributes);
                                     fuse_reply_attr(req, &st, kCacheSeconds);
                                 });
    }

    static void create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t,
                       fuse_file_info*) {
        auto& s = FuseServer::of(req);
        // Only the refusal can be answered here: an item made by create would also need to be
        // opened, which this read-only volume never does.
        s.volume_->createItemNamed(
            FSFileName(name), FSItemType::file, s.table_->item(parent), {},
            [req, p = s.pending()](FSItemRef, std::optional<FSFileName>, int error) {
                replyError(req, error ? error : EIO);
            });
    }

    static void write(fuse_req_t req, fuse_ino_t ino, const char* data, std::size_t size,
                      off_t offset, fuse_file_info*) {
        auto& s = FuseServer::of(req);
        s.volume_->writeContents(std::string(data, size), s.table_->item(ino), offset,
                                 [req, p = s.pending()](std::int64_t count, int error) {
                                     if (error) return replyError(req, error);
                                     fuse_reply_write(req, static_cast<std::size_t>(count));
                                 });
    }

    // Changes the volume has no operation for at all.
    static void setxattr(fuse_req_t req, fuse_ino_t, const char*, const char*, std::size_t, int) {
        replyError(req, EROFS);
    }
    static void removexattr(fuse_req_t req, fuse_ino_t, const char*) { replyError(req, EROFS); }
    static void fallocate(fuse_req_t req, fuse_ino_t, int, off_t, off_t, fuse_file_info*) {
        replyError(req, EROFS);
    }
    static void copyFileRange(fuse_req_t req, fuse_ino_t, off_t, fuse_file_info*, fuse_ino_t, off_t,
                              fuse_file_info*, std::size_t, int) {
        replyError(req, EROFS);
    }

    static fuse_lowlevel_ops operations() {
        fuse_lowlevel_ops ops{};
        ops.lookup = lookup;
        ops.forget = forget;
        ops.forget_multi = forgetMulti;
        ops.getattr = getattr;
        ops.setattr = setattr;
        ops.readlink = readlink;
        ops.mknod = mknod;
        ops.mkdir = mkdir;
        ops.unlink = remove;
        ops.rmdir = remove;
        ops.symlink = symlink;
        ops.rename = rename;
        ops.link = link;
        ops.open = open;
        ops.read = read;
        ops.write = write;
        ops.readdir = readdir;
        ops.statfs = statfs;
        ops.setxattr = setxattr;
        ops.removexattr = removexattr;
        ops.create = create;
        ops.fallocate = fallocate;
        ops.copy_file_range = copyFileRange;
        return ops;
    }
};

FuseServer& FuseServer::of(fuse_req* req) {
    return *static_cast<FuseServer*>(fuse_req_userdata(req));
}

std::unique_ptr<FuseServer> FuseServer::mount(const std::string& mountPoint,
                                              const FuseMountOptions& options, std::string& error) {
    struct stat st {};
    if (::stat(mountPoint.c_str(), &st) != 0) {
        error = errnoText(errno);
        return nullptr;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = errnoText(ENOTDIR);
        return nullptr;
    }
    std::unique_ptr<FuseServer> server(new FuseServer(mountPoint));

    std::string mountOptions = "fsname=NimbrelStorage,subtype=" + std::string(kSubtype) +
                               ",default_permissions";
    if (options.readOnly) mountOptions = "ro," + mountOptions;
    std::string program = "nimbrel-storage-fs";
    std::string dashO = "-o";
    char* argv[] = {program.data(), dashO.data(), mountOptions.data(), nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, argv);
    auto ops = FuseCallbacks::operations();
    server->session_ = fuse_session_new(&args, &ops, sizeof ops, server.get());
    fuse_opt_free_args(&args);
    if (!server->session_) {
        error = "the FUSE session could not be set up";
        return nullptr;
    }
    if (options.exitOnSignals) {
        if (fuse_set_signal_handlers(server->session_) != 0) {
            error = "the signal handlers could not be installed";
            server->unmounted_ = true;
            return nullptr;
        }
        server->signalHandlers_ = true;
    }
    errno = 0;
    if (fuse_session_mount(server->session_, mountPoint.c_str()) != 0) {
        int why = errno;
        error = why ? errnoText(why) : "the kernel refused the mount";
        server->unmounted_ = true;
        return nullptr;
    }
    // Our connection's device (each FUSE mount has one of its own), from the mount just made.
    // Should another mount have landed on top meanwhile, it is not taken for ours unless it is
    // one of this file system's; then ours stays unknown and stop() and unmount() act by path.
    if (auto top = topMountAt(mountPoint); top && top->type == "fuse." + std::string(kSubtype))
        server->device_ = top->device;
    return server;
}

bool FuseServer::daemonize() {
    return fuse_daemonize(0) == 0;
}

FuseServer::~FuseServer() {
    if (!session_) return;
    unmount();
    if (signalHandlers_) fuse_remove_signal_handlers(session_);
    fuse_session_destroy(session_);
}

int FuseServer::serve(std::shared_ptr<NimbrelStorageVolume> volume, FSItemRef root) {
    volume_ = volume;
    table_ = std::make_unique<KernelItemTable>(std::move(volume), std::move(root));
    fuse_loop_config config{};
    config.clone_fd = 0;
    config.max_idle_threads = 10;
    return fuse_session_loop_mt(session_, &config);
}

void FuseServer::stop() {
    fuse_session_exit(session_);
    if (ownMountOnTop()) {
        // Detaching ends the kernel's connection, which wakes every thread of serve(); the
        // session's descriptor stays open until unmount() so no thread reads a reused one.
        if (::umount2(mountPoint_.c_str(), MNT_DETACH) != 0) unmount();
        return;
    }
    // Covered by another mount: only aborting our connection wakes serve() without touching
    // that one. The FUSE control file system can abort it, but only where it is mounted
    // (/sys/fs/fuse/connections, often not); elsewhere serve() goes on until the mount on top
    // goes and ours is unmounted. The program never depends on this: it stops on SIGTERM, SIGINT
    // or SIGHUP through libfuse's handlers, and the signal itself interrupts the loop's wait,
    // after which libfuse ends its worker threads.
    auto colon = device_.find(':');
    if (colon == std::string::npos) return;
    std::ofstream abort("/sys/fs/fuse/connections/" + device_.substr(colon + 1) + "/abort");
    abort << "1";
}

bool FuseServer::ownMountOnTop() const {
    if (device_.empty()) return true;
    auto top = topMountAt(mountPoint_);
    return top && top->device == device_;
}

void FuseServer::endConnection() {
    // Putting a pipe's write end with no reader in its place drops the last reference to the
    // kernel connection, which aborts it. libfuse's unmount then finds that descriptor in error,
    // takes the connection for gone, closes it and frees its state without touching the path.
    int fd = fuse_session_fd(session_);
    int pipeFds[2];
    if (fd >= 0 && ::pipe2(pipeFds, O_CLOEXEC) == 0) {
        ::close(pipeFds[0]);
        ::dup3(pipeFds[1], fd, O_CLOEXEC);
        ::close(pipeFds[1]);
    }
    fuse_session_unmount(session_);
}

void FuseServer::unmount() {
    if (unmounted_.exchange(true)) return;
    waitForReplies();
    // libfuse unmounts by path, which ends whatever mount is on top there.
    if (ownMountOnTop()) {
        fuse_session_unmount(session_);
    } else {
        endConnection();
    }
}

FuseServer::Pending FuseServer::pending() {
    {
        std::lock_guard lock(pendingMutex_);
        ++pendingCount_;
    }
    return Pending(nullptr, [this](void*) {
        {
            std::lock_guard lock(pendingMutex_);
            --pendingCount_;
        }
        pendingDone_.notify_all();
    });
}

void FuseServer::waitForReplies() {
    std::unique_lock lock(pendingMutex_);
    pendingDone_.wait(lock, [&] { return pendingCount_ == 0; });
}

void FuseServer::replyEntry(fuse_req* req, FSItemRef item, Pending p) {
    volume_->getAttributes(
        FSItemGetAttributesRequest::all(), item,
        [this, req, item, p](std::optional<FSItemAttributes> attributes, int error) {
            if (error) return FuseCallbacks::replyError(req, error);
            fuse_entry_param entry{};
            entry.attr = statOf(*attributes);
            std::uint64_t nodeID = attributes->fileID.value_or(0);
            entry.ino = KernelItemTable::inodeForNodeID(nodeID);
            entry.attr_timeout = kCacheSeconds;
            entry.entry_timeout = kCacheSeconds;
            table_->remember(nodeID, item);
            // A reply the kernel never took leaves it holding nothing.
            if (fuse_reply_entry(req, &entry) != 0) table_->forget(entry.ino, 1);
        });
}

}  // namespace nimbrel
