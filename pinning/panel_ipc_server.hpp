#pragma once

// The loopback HTTP server of the companion panel client. It listens on 127.0.0.1 only, serves
// connections from 127.0.0.1 and ::1 only, reads one request per connection, answers it once and
// closes. Every start makes a fresh bearer token and writes it to the token file, where the panel
// client reads it.
//
// A connection has a few seconds to send its request head and then a bounded time for its body;
// one that takes longer is closed without an answer. Only so many connections may be open at once
// without a whole request: beyond that, and whenever descriptors run out while some are waiting,
// the one that has waited longest is closed, so that a client that sends its request at once is
// answered however many idle connections someone else holds. The token is checked as soon as the
// head is in: a request whose route does not read its body (every one but a pin or evict with
// the token) is answered then, and its body is read and dropped after the answer, never kept.
//
// One io thread runs the listener and every connection's reads and writes; it never waits on
// anything else. A complete request without a body is routed on the io thread, one with a body
// (whose JSON may be large) on a small pool of its own; the data source answers when it can (the
// live one from the main queue), so a route never holds up the io thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pinning/panel_ipc_router.hpp"

namespace nimbrel {

// Fills the buffer with secure random bytes; false when it cannot.
using RandomSource = std::function<bool(std::span<unsigned char>)>;
// The kernel's generator (getrandom).
bool systemRandomBytes(std::span<unsigned char> out);

// Where the listener stands, for the application to show: while another program holds the port,
// the panel client can't reach us, and the server keeps trying to bind it.
struct PanelListenerStatus {
    enum class State { off, listening, portUnavailable };
    State state = State::off;
    // The port the server listens on or tries to bind.
    int port = 0;
    bool operator==(const PanelListenerStatus&) const = default;
};

// How long the server waits before its attempt `attempt` (1, 2, …) to bind a port it could not
// bind: 1 s, doubling, at most 60 s.
std::chrono::milliseconds panelBindRetryDelay(int attempt);

struct PanelIPCServerConfig {
    // 0: any free port (tests read it from listeningPort()).
    int port = 9568;
    // Folder of the token file; empty: ".nimbrel-storage" in the real home folder.
    std::string tokenDirectory;
    RandomSource random = systemRandomBytes;
    // How long a connection may take, from its accept, to send its request head; then how long
    // it may take for its body (or, once answered early, to finish sending what it still sends).
    std::chrono::milliseconds headTimeout{5000};
    std::chrono::milliseconds bodyTimeout{10000};
    // Most connections open at once without a whole request.
    std::size_t maxWaitingConnections = 64;
    // The wait before each new attempt to bind the port while it can't be bound.
    std::function<std::chrono::milliseconds(int attempt)> bindRetryDelay = panelBindRetryDelay;
    // Told of every change of the listener's status, from the thread that made it (the caller
    // of start() or stop(), or the io thread); it must not call back into the server.
    std::function<void(const PanelListenerStatus&)> statusChanged;
};

class PanelIPCServer {
public:
    static constexpr int defaultPort = 9568;
    static constexpr std::size_t maxRequestBytes = 1048576;
    static constexpr std::size_t maxReadBytes = 65536;
    static constexpr const char* tokenFileName = "ipc-token";

    explicit PanelIPCServer(int port = defaultPort);
    explicit PanelIPCServer(PanelIPCServerConfig config);
    // Closes the listener and every connection; answers still on their way are dropped.
    ~PanelIPCServer();
    PanelIPCServer(const PanelIPCServer&) = delete;
    PanelIPCServer& operator=(const PanelIPCServer&) = delete;

    // The process-wide server on port 9568, created on first use.
    static PanelIPCServer& shared();

    // Replaces the listener, the token (written to the token file) and the data source. Never
    // fails to the caller: problems are logged. The port is bound before the token file is
    // rewritten: when it can't be (another program holds it, say), the file is left as it was,
    // the status says so, and the io thread tries again after bindRetryDelay, for as long as the
    // server runs, until it binds the port and writes a fresh token. Connections accepted before
    // keep running.
    void start(std::shared_ptr<PanelIPCDataSource> dataSource);
    // Closes the listener (or ends the attempts to bind) and drops the data source; the token and
    // its file stay. Requests still being read are answered 503, those already routed are
    // answered normally.
    void stop();

    // The port of the current listener; 0 while there is none.
    int listeningPort() const;
    // Where start() writes the token.
    std::string tokenFilePath() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// 64 lowercase hexadecimal digits of 32 random bytes; when `random` fails, two random UUIDs
// without their dashes (64 uppercase hexadecimal digits).
std::string generateIPCToken(const RandomSource& random = systemRandomBytes);

// Writes the token to "ipc-token" in `directory` (the state folder of the real home by default)
// and returns that path as the log shows it, or none when it could not be written. Logs why a
// folder was refused.
std::optional<std::string> writeIPCTokenFile(const std::string& token,
                                             const std::string& directory = {});

// Writes `contents` to `path` so that no one else can ever read it: the folder is created 0700
// when missing and refused when it is not a folder of ours closed to group and others; the bytes
// go to a new 0600 temporary file (created exclusively, never through a link), are synced and
// renamed over `path`. False on any failure; `why` (if given) then says what failed.
bool writePrivateFile(const std::string& contents, const std::string& path,
                      std::string* why = nullptr);

// Whether a peer's host (an address as text, or a name) is the name "localhost", 127.0.0.1 or
// ::1. Other 127.x.x.x addresses are not.
bool isLoopbackEndpoint(std::string_view host);

}  // namespace nimbrel
