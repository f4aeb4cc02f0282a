#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

namespace nimbrel {

// Framed messages over a Unix stream socket: type (1 byte) | payload length (4 bytes, big-endian)
// | payload. A frame larger than kMaxFramePayload is a protocol error: the reader reports
// IoStatus::tooLarge and the caller closes the connection.
inline constexpr std::size_t kMaxFramePayload = 1024 * 1024;

// $XDG_RUNTIME_DIR/nimbrel-storage/<name>. None when XDG_RUNTIME_DIR is unset or not absolute.
std::optional<std::string> runtimeSocketPath(std::string_view name);
// The helper's socket: runtimeSocketPath("helper.sock").
std::optional<std::string> helperSocketPath();

// Bounds one blocking operation: it returns IoStatus::stopped once `stop` is requested and
// IoStatus::timedOut at `deadline`. The default waits without end.
struct IoLimit {
    std::stop_token stop;
    std::optional<std::chrono::steady_clock::time_point> deadline;
};

enum class IoStatus {
    ok,
    closed,    // the peer closed the connection (end of stream, or reset)
    stopped,   // the limit's stop token was triggered
    timedOut,  // the limit's deadline passed
    failed,    // a system call failed: see errorNumber
    tooLarge,  // a frame's announced payload exceeds kMaxFramePayload
    refused,   // the sender of received bytes failed the sender check
};

struct IoResult {
    IoResult() = default;
    IoResult(IoStatus status, int errorNumber = 0, std::string context = {})
        : status(status), errorNumber(errorNumber), context(std::move(context)) {}

    IoStatus status = IoStatus::ok;
    int errorNumber = 0;
    // What was being done when a system call failed ("bind /run/user/1000/..."), may be empty.
    std::string context;

    bool ok() const { return status == IoStatus::ok; }
    // A short English text: "connection closed", "Broken pipe", "bind …: Address in use", …
    std::string description() const;
};

struct Frame {
    char type = 0;
    std::string payload;
};

// The kernel's word on a process: SO_PEERCRED or SCM_CREDENTIALS.
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// One connected stream socket (owned, close-on-exec, non-blocking underneath). One thread may
// read while others write: writes are serialized, the read buffer belongs to the reader.
class UnixSocket {
public:
    UnixSocket() = default;
    // Takes ownership of a connected socket and makes it non-blocking and close-on-exec.
    explicit UnixSocket(int fd);
    ~UnixSocket();
    UnixSocket(UnixSocket&& other) noexcept;
    UnixSocket& operator=(UnixSocket&& other) noexcept;
    UnixSocket(const UnixSocket&) = delete;
    UnixSocket& operator=(const UnixSocket&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Connects to the socket at `path`, of any length (see UnixListener::bind). With `receiveSenderCredentials` every received chunk
    // carries its sender's credentials, checked by setSenderCheck's function.
    static IoResult connect(const std::string& path, const IoLimit& limit, UnixSocket& out,
                            bool receiveSenderCredentials = false);

    // Sends one whole frame. A payload over kMaxFramePayload gives tooLarge without sending.
    IoResult writeFrame(char type, std::string_view payload, const IoLimit& limit = {});
    // Reads the next frame. Bytes of a partly read frame are kept, so a read cut short by the
    // limit can be resumed by the next call.
    IoResult readFrame(Frame& frame, const IoLimit& limit = {});

    // Checks the sender of every chunk read from now on (needs receiveSenderCredentials); a
    // chunk without credentials or failing `check` makes readFrame return refused.
    void setSenderCheck(std::function<bool(const PeerCredentials&)> check);

    // The peer as the kernel recorded it at connect (for an accepted socket: the client) or at
    // listen (for a connected socket: the process that made the listening socket).
    std::optional<PeerCredentials> peerCredentials() const;

    // Ends both directions; a reader blocked in another thread then sees `closed`.
    void shutdown();
    void close();

private:
    IoResult fillBuffer(const IoLimit& limit);

    int fd_ = -1;
    std::string inbox_;
    std::function<bool(const PeerCredentials&)> senderCheck_;
    std::mutex writeMutex_;
};

// A listening stream socket.
class UnixListener {
public:
    UnixListener() = default;
    ~UnixListener();
    UnixListener(UnixListener&& other) noexcept;
    UnixListener& operator=(UnixListener&& other) noexcept;
    UnixListener(const UnixListener&) = delete;
    UnixListener& operator=(const UnixListener&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Binds `path` itself: the parent folder is created 0700 (an existing one must be a folder
    // of ours and is set to 0700), a stale socket file is replaced (a live one gives "Address
    // already in use"), the socket file is 0600. The file is removed again on destruction. A path
    // longer than a socket address holds is bound through a short name of its folder.
    static IoResult bind(const std::string& path, UnixListener& out);
    // Adopts the listening socket systemd passed (LISTEN_PID is us, LISTEN_FDS >= 1: fd 3) and
    // clears the LISTEN_* variables; none when there is none. Call before starting threads.
    static std::optional<UnixListener> fromSystemd();

    // Waits for the next connection.
    IoResult accept(UnixSocket& out, const IoLimit& limit = {});

private:
    void release();

    int fd_ = -1;
    std::string boundPath_;  // empty for an adopted socket
    dev_t boundDevice_ = 0;
    ino_t boundInode_ = 0;
};

}  // namespace nimbrel
