/*
 * Carries typed frames over Unix stream sockets, with waits that end at an optional deadline or a
 * stop request. Sockets are non-blocking: a call is tried first, and on EAGAIN a Waiter decides
 * how long to hold back before the next try. UnixListener binds a path or takes over a socket from
 * systemd and accepts connections; UnixSocket::connect makes the other end. A frame is a type
 * byte, a four-byte big-endian length and the payload; readFrame cuts frames out of inbox_, which
 * fillBuffer tops up after an optional check of the sender.
 */
#include "platform/unix_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/errno_text.hpp"

namespace nimbrel {

namespace {

// Waits for readiness of one descriptor within an IoLimit. A stop request wakes the poll
// through an eventfd, so nothing sleeps past a cancellation.
class Waiter {
public:
    explicit Waiter(const IoLimit& limit) : limit_(limit) {
        // A token that can never be stopped needs no eventfd; wake_ then stays -1 and the polls
        // leave it out.
        if (limit_.stop.stop_possible()) {
            wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (wake_ >= 0)
                callback_.emplace(limit_.stop, [fd = wake_] {
                    // The counter is never read back, so after a stop request the eventfd stays
                    // readable and each later poll on it returns at once.
                    std::uint64_t one = 1;
                    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
                });
        }
    }
    ~Waiter() {
        // Goes first: destroying the callback waits for a run in progress on another thread, so
        // its write can't land on a descriptor already closed and perhaps reused.
        callback_.reset();
        if (wake_ >= 0) ::close(wake_);
    }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    IoResult wait(int fd, short events) {
        for (;;) {
            // Stop and deadline are looked at afresh on each pass, so a signal or an early wake
            // doesn't stretch the limit. A stop wins over a deadline that has passed as well.
            if (limit_.stop.stop_requested()) return {IoStatus::stopped};
            int timeoutMs = -1;
            if (limit_.deadline) {
                auto left = *limit_.deadline - std::chrono::steady_clock::now();
                if (left <= std::chrono::steady_clock::duration::zero())
                    return {IoStatus::timedOut};
                // Rounded up: 0.4 ms left becomes 1, whereas rounding down would hand poll a 0 and
                // spin until the deadline.
                auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
                // A wait beyond INT_MAX milliseconds, about 24 days, is cut short, and the loop
                // then works out a new timeout.
                timeoutMs = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
            }
            pollfd fds[2] = {{fd, events, 0}, {wake_, POLLIN, 0}};
            int n = ::poll(fds, wake_ >= 0 ? 2 : 1, timeoutMs);
            if (n < 0) {
                if (errno == EINTR) continue;
                return {IoStatus::failed, errno, "poll"};
            }
            // Also true for POLLERR and POLLHUP, which poll reports unasked; the caller's next
            // call on the descriptor then meets the actual error or end.
            if (n > 0 && fds[0].revents != 0) return {};
            // Timeout, stop or a spurious wake: the loop head decides.
        }
    }

    // Sleeps for `slice`, less when the limit ends first; ok when the whole slice passed.
    IoResult pause(std::chrono::milliseconds slice) {
        if (limit_.stop.stop_requested()) return {IoStatus::stopped};
        auto until = std::chrono::steady_clock::now() + slice;
        // A deadline that falls inside the slice shortens the sleep and makes the result timedOut:
        // with 4 ms left, a 10 ms slice sleeps 4.
        bool limitEnds = limit_.deadline && *limit_.deadline < until;
        if (limitEnds) until = *limit_.deadline;
        auto left = until - std::chrono::steady_clock::now();
        if (left > std::chrono::steady_clock::duration::zero()) {
            // Without an eventfd poll gets no entries and is a plain sleep.
            pollfd wake{wake_, POLLIN, 0};
            ::poll(&wake, wake_ >= 0 ? 1 : 0,
                   static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
        }
        if (limit_.stop.stop_requested()) return {IoStatus::stopped};
        if (limitEnds && std::chrono::steady_clock::now() >= until) return {IoStatus::timedOut};
        return {};
    }

private:
    IoLimit limit_;
    int wake_ = -1;
    std::optional<std::stop_callback<std::function<void()>>> callback_;
};

IoResult errnoResult(const char* what, const std::string& path = {}) {
    // Read first, since building the strings may change errno.
    int e = errno;
    return {IoStatus::failed, e, path.empty() ? std::string(what) : std::string(what) + " " + path};
}

// The address of the socket file at `path`. An address holds a path of at most 107 bytes, fewer
// than a home folder's may take, so a longer path is named through its folder: an O_PATH
// descriptor of the folder, held while the address is used, and "/proc/self/fd/<n>/<name>", which
// bind and connect resolve to that very folder.
class SocketAddress {
public:
    SocketAddress() = default;
    ~SocketAddress() {
        if (folderFd_ >= 0) ::close(folderFd_);
    }
    SocketAddress(const SocketAddress&) = delete;
    SocketAddress& operator=(const SocketAddress&) = delete;

    // 0, or the errno of why `path` can't be addressed.
    int set(const std::string& path) {
        if (path.empty()) return EINVAL;
        // Strictly shorter, which leaves room for the terminating NUL.
        if (path.size() < sizeof address_.sun_path) return fill(path);
        auto slash = path.rfind('/');
        if (slash == std::string::npos || slash + 1 == path.size()) return ENAMETOOLONG;
        const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
        // O_PATH asks for no read permission on the folder itself; reaching it is enough.
        folderFd_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (folderFd_ < 0) return errno;
        // The piece from `slash` on keeps its slash: a long folder followed by "/a.sock", with
        // descriptor 7, becomes "/proc/self/fd/7/a.sock".
        return fill("/proc/self/fd/" + std::to_string(folderFd_) + path.substr(slash));
    }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address_); }
    socklen_t size() const { return sizeof address_; }

private:
    int fill(const std::string& name) {
        // The short form can still be too long when the file name alone nearly fills the space.
        if (name.size() >= sizeof address_.sun_path) return ENAMETOOLONG;
        // size() gives the length of the whole structure, so the zeros left after the name are
        // what ends the path.
        std::memset(&address_, 0, sizeof address_);
        address_.sun_family = AF_UNIX;
        std::memcpy(address_.sun_path, name.data(), name.size());
        return 0;
    }

    sockaddr_un address_{};
    int folderFd_ = -1;
};

// Adds to the flags already there instead of replacing them. Sockets made in this file have both
// from the start; it matters for a descriptor handed in from elsewhere, such as the one from
// systemd.
void setNonBlockingCloexec(int fd) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    int fdfl = ::fcntl(fd, F_GETFD);
    if (fdfl >= 0) ::fcntl(fd, F_SETFD, fdfl | FD_CLOEXEC);
}

// Reads through unsigned char, because a plain char of 0x80 or more may be negative and would
// spread its sign over the higher bits. The bytes 00 00 01 02 give 258.
std::uint32_t readBigEndian32(const char* p) {
    auto b = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
           std::uint32_t{b[3]};
}

}  // namespace

std::optional<std::string> runtimeSocketPath(std::string_view name) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An unset, empty or relative value gives none. Trailing slashes are dropped next, so
    // "/run/user/1000//" and "/run/user/1000" lead to the same socket.
    if (!runtime || runtime[0] != '/') return std::nullopt;
    std::string dir = runtime;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir + "/nimbrel-storage/" + std::string(name);
}

std::optional<std::string> helperSocketPath() {
    return runtimeSocketPath("helper.sock");
}

std::string IoResult::description() const {
    switch (status) {
        case IoStatus::ok:
            return "ok";
        case IoStatus::closed:
            return "connection closed";
        case IoStatus::stopped:
            return "cancelled";
        case IoStatus::timedOut:
            return "timed out";
        case IoStatus::tooLarge:
            return "frame larger than 1 MiB";
        case IoStatus::refused:
            return "peer refused";
        case IoStatus::failed:
            break;
    }
    // Only the failed status comes here, the one that carries an errno.
    std::string text = errnoText(errorNumber);
    return context.empty() ? text : context + ": " + text;
}

// ---- UnixSocket ----

UnixSocket::UnixSocket(int fd) : fd_(fd) {
    if (fd_ >= 0) setNonBlockingCloexec(fd_);
}

UnixSocket::~UnixSocket() {
    close();
}

// Buffered bytes and the sender check travel with the descriptor, so a half-received frame
// survives the move. writeMutex_ does not: no other thread may be using either socket meanwhile.
UnixSocket::UnixSocket(UnixSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      inbox_(std::move(other.inbox_)),
      senderCheck_(std::move(other.senderCheck_)) {}

UnixSocket& UnixSocket::operator=(UnixSocket&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        inbox_ = std::move(other.inbox_);
        senderCheck_ = std::move(other.senderCheck_);
    }
    return *this;
}

// Bytes received but not yet returned as a frame are dropped too. Closing twice does nothing more,
// since fd_ is -1 after the first time.
void UnixSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    inbox_.clear();
}

// Keeps the descriptor open, so a thread waiting on it wakes to an end of stream or an error, and
// the number can't pass to another file under that thread.
void UnixSocket::shutdown() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// Needs SO_PASSCRED on the socket, which connect sets on request: with a check but no credentials,
// fillBuffer refuses what arrives. Set it before the first read, as bytes already in inbox_ are
// not checked again.
void UnixSocket::setSenderCheck(std::function<bool(const PeerCredentials&)> check) {
    senderCheck_ = std::move(check);
}

// Gives what the kernel recorded for the connection, not a live look: the process with that pid
// may have ended since.
std::optional<PeerCredentials> UnixSocket::peerCredentials() const {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (fd_ < 0 || ::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        len != sizeof cred)
        return std::nullopt;
    return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

IoResult UnixSocket::connect(const std::string& path, const IoLimit& limit, UnixSocket& out,
                             bool receiveSenderCredentials) {
    SocketAddress address;
    if (int err = address.set(path)) return {IoStatus::failed, err, "connect " + path};
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return errnoResult("socket");
    // Owns the descriptor from here on, so each return below closes it. `out` is replaced only on
    // success.
    UnixSocket socket(fd);
    if (receiveSenderCredentials) {
        // Set before connecting, so the peer's very first bytes carry its credentials.
        int on = 1;
        if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)
            return errnoResult("setsockopt SO_PASSCRED");
    }
    // A full backlog gives EAGAIN. A Unix socket does not go on connecting in the background
    // (polling it reports it writable at once while it is still unconnected), so ask again
    // shortly, within the limit.
    std::optional<Waiter> waiter;
    while (::connect(fd, address.get(), address.size()) != 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return errnoResult("connect", path);
        // Made at the first EAGAIN, so a connection that succeeds at once costs no eventfd.
        if (!waiter) waiter.emplace(limit);
        if (auto r = waiter->pause(std::chrono::milliseconds(10)); !r.ok()) return r;
    }
    out = std::move(socket);
    return {};
}

IoResult UnixSocket::writeFrame(char type, std::string_view payload, const IoLimit& limit) {
    if (fd_ < 0) return {IoStatus::failed, EBADF, "send"};
    if (payload.size() > kMaxFramePayload) return {IoStatus::tooLarge};
    std::string frame;
    frame.reserve(5 + payload.size());
    // A payload of 258 bytes gets the type and then 00 00 01 02, which makes a frame of 263 bytes.
    frame.push_back(type);
    auto n = static_cast<std::uint32_t>(payload.size());
    frame.push_back(static_cast<char>((n >> 24) & 0xFF));
    frame.push_back(static_cast<char>((n >> 16) & 0xFF));
    frame.push_back(static_cast<char>((n >> 8) & 0xFF));
    frame.push_back(static_cast<char>(n & 0xFF));
    frame.append(payload);

    // Held until the whole frame is out, waits included, so frames written by several threads
    // can't interleave.
    std::lock_guard lock(writeMutex_);
    Waiter waiter(limit);
    std::size_t sent = 0;
    while (sent < frame.size()) {
        // With MSG_NOSIGNAL a peer that has gone gives EPIPE here; the SIGPIPE sent otherwise ends
        // the process by default. send may take only part of the bytes, hence the offset.
        ssize_t w = ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (w > 0) {
            sent += static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (auto r = waiter.wait(fd_, POLLOUT); !r.ok()) return r;
            continue;
        }
        return errnoResult("send");
    }
    return {};
}

// Adds one chunk of at most 64 KiB to inbox_, whatever the current frame still lacks. Nothing is
// added unless the result is ok.
IoResult UnixSocket::fillBuffer(const IoLimit& limit) {
    Waiter waiter(limit);
    for (;;) {
        char data[65536];
        iovec iov{data, sizeof data};
        // CMSG_FIRSTHDR reads headers in place, so the buffer has to be aligned for them. It has
        // room for one ucred record.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        if (senderCheck_) {
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
        }
        ssize_t r = ::recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
        if (r > 0) {
            if (senderCheck_) {
                // The kernel never joins bytes of different senders into one read, so one
                // credential record vouches for the whole chunk.
                std::optional<PeerCredentials> sender;
                for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
                        c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
                        ucred cred;
                        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
                        sender = PeerCredentials{cred.pid, cred.uid, cred.gid};
                    }
                }
                // A chunk without credentials is refused like one from the wrong sender, and
                // neither reaches inbox_.
                if (!sender || !senderCheck_(*sender)) return {IoStatus::refused};
            }
            inbox_.append(data, static_cast<std::size_t>(r));
            return {};
        }
        // The peer closing in the middle of a frame gives closed as well; the partial frame stays
        // in inbox_.
        if (r == 0) return {IoStatus::closed};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (auto w = waiter.wait(fd_, POLLIN); !w.ok()) return w;
            continue;
        }
        // A peer that closes with our bytes still unread causes this, so it counts as a closed
        // connection, not as a failure.
        if (errno == ECONNRESET) return {IoStatus::closed};
        return errnoResult("recv");
    }
}

// inbox_ has no lock, so only one thread may read at a time; writeFrame doesn't touch it and may
// run alongside.
IoResult UnixSocket::readFrame(Frame& frame, const IoLimit& limit) {
    if (fd_ < 0) return {IoStatus::failed, EBADF, "recv"};
    for (;;) {
        // The buffer is looked at before the socket, since one chunk may hold several frames;
        // later calls then return without reading.
        if (inbox_.size() >= 5) {
            std::uint32_t length = readBigEndian32(inbox_.data() + 1);
            // Judged from the header alone, before the payload is gathered. The header stays in
            // inbox_, so calling again gives tooLarge again.
            if (length > kMaxFramePayload) return {IoStatus::tooLarge};
            if (inbox_.size() >= 5 + std::size_t{length}) {
                frame.type = inbox_[0];
                frame.payload.assign(inbox_, 5, length);
                // With 300 bytes buffered and a frame of 263, the remaining 37 stay as the start
                // of the next one.
                inbox_.erase(0, 5 + std::size_t{length});
                return {};
            }
        }
        // The deadline is a point in time, not a duration, so it covers the whole frame however
        // many chunks that takes.
        if (auto r = fillBuffer(limit); !r.ok()) return r;
    }
}

// ---- UnixListener ----

UnixListener::~UnixListener() {
    release();
}

void UnixListener::release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Empty for a socket taken over from systemd, whose file is therefore left in place.
    if (!boundPath_.empty()) {
        // Remove only our own socket file, not one a later helper has bound since.
        struct stat st;
        if (::lstat(boundPath_.c_str(), &st) == 0 && st.st_dev == boundDevice_ &&
            st.st_ino == boundInode_)
            ::unlink(boundPath_.c_str());
    }
    boundPath_.clear();
}

UnixListener::UnixListener(UnixListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      boundPath_(std::move(other.boundPath_)),
      boundDevice_(other.boundDevice_),
      boundInode_(other.boundInode_) {
    // A moved-from string need not be empty, and a path left there would let the other object's
    // release() unlink the file this one now owns.
    other.boundPath_.clear();
}

UnixListener& UnixListener::operator=(UnixListener&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
        boundPath_ = std::move(other.boundPath_);
        other.boundPath_.clear();
        boundDevice_ = other.boundDevice_;
        boundInode_ = other.boundInode_;
    }
    return *this;
}

// Makes the socket's folder private, clears away a dead socket file, then binds and listens. mkdir
// makes one level only, so the folder's parent must exist.
IoResult UnixListener::bind(const std::string& path, UnixListener& out) {
    auto slash = path.rfind('/');
    // A path without a folder, or directly in "/", is turned down, because the folder is made 0700
    // below.
    if (slash == std::string::npos || slash == 0) return {IoStatus::failed, EINVAL, "bind " + path};
    std::string dir = path.substr(0, slash);

    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errnoResult("mkdir", dir);
    struct stat st;
    // lstat doesn't follow links, so a link standing in for the folder ends in ENOTDIR.
    if (::lstat(dir.c_str(), &st) != 0) return errnoResult("stat", dir);
    if (!S_ISDIR(st.st_mode)) return {IoStatus::failed, ENOTDIR, "mkdir " + dir};
    if (st.st_uid != ::geteuid()) return {IoStatus::failed, EPERM, "folder " + dir};
    if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
        return errnoResult("chmod", dir);

    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return {IoStatus::failed, EEXIST, "bind " + path};
        UnixSocket probe;
        // With a full backlog connect keeps trying for this second and then reports timedOut,
        // which doesn't count as stale, so the file stays.
        IoLimit quick{{}, std::chrono::steady_clock::now() + std::chrono::seconds(1)};
        // Only a refused connection shows nobody listens; a busy listener is still alive.
        auto probed = UnixSocket::connect(path, quick, probe);
        // ENOENT means the file went away between lstat and the connection attempt.
        bool stale = probed.status == IoStatus::failed &&
                     (probed.errorNumber == ECONNREFUSED || probed.errorNumber == ENOENT);
        if (!stale) return {IoStatus::failed, EADDRINUSE, "bind " + path};
        ::unlink(path.c_str());
    }

    SocketAddress address;
    if (int err = address.set(path)) return {IoStatus::failed, err, "bind " + path};
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return errnoResult("socket");
    UnixListener listener;
    listener.fd_ = fd;
    if (::bind(fd, address.get(), address.size()) != 0) return errnoResult("bind", path);
    // Noted so that release() can recognise this very file. If lstat fails, boundPath_ stays empty
    // and release() removes nothing.
    if (::lstat(path.c_str(), &st) == 0) {
        listener.boundPath_ = path;
        listener.boundDevice_ = st.st_dev;
        listener.boundInode_ = st.st_ino;
    }
    // Done before listen: until then connections are refused, so none gets in while the file still
    // has the mode the umask gave it.
    if (::chmod(path.c_str(), 0600) != 0) return errnoResult("chmod", path);
    if (::listen(fd, SOMAXCONN) != 0) return errnoResult("listen", path);
    out = std::move(listener);
    return {};
}

std::optional<UnixListener> UnixListener::fromSystemd() {
    const char* pid = std::getenv("LISTEN_PID");
    const char* fds = std::getenv("LISTEN_FDS");
    // LISTEN_PID must name this process; otherwise the variables were meant for another one and
    // merely inherited.
    bool ours = pid && fds && std::strtol(pid, nullptr, 10) == ::getpid() &&
                std::strtol(fds, nullptr, 10) >= 1;
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    // By now the variables are gone either way, so a child started later doesn't inherit them.
    if (!ours) return std::nullopt;
    constexpr int fd = 3;  // SD_LISTEN_FDS_START
    int listening = 0, domain = 0;
    socklen_t len = sizeof listening;
    // Fails for a descriptor that is no socket, and leaves `listening` at 0 for a socket that
    // isn't listening.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening)
        return std::nullopt;
    // getsockopt writes the length back, so it is set again for the next option.
    len = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX)
        return std::nullopt;
    setNonBlockingCloexec(fd);
    UnixListener listener;
    listener.fd_ = fd;
    return listener;
}

IoResult UnixListener::accept(UnixSocket& out, const IoLimit& limit) {
    if (fd_ < 0) return {IoStatus::failed, EBADF, "accept"};
    Waiter waiter(limit);
    for (;;) {
        int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            out = UnixSocket(fd);
            return {};
        }
        // ECONNABORTED concerns one client that gave up before it was accepted; the listener
        // itself is fine.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Being ready is no promise: someone else sharing the listener may take the connection
            // first, and accept4 then brings us back here.
            if (auto r = waiter.wait(fd_, POLLIN); !r.ok()) return r;
            continue;
        }
        return errnoResult("accept");
    }
}

}  // namespace nimbrel
