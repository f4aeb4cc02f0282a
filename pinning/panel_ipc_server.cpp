#include "pinning/panel_ipc_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include "core/log_redactor.hpp"
#include "core/mount_log.hpp"
#include "core/paths.hpp"
#include "platform/errno_text.hpp"
#include "platform/file_util.hpp"
#include "platform/guarded.hpp"
#include "platform/uuid.hpp"

namespace nimbrel {

namespace {

using Tcp = asio::ip::tcp;

constexpr const char* kNowhere = "(nowhere \xE2\x80\x94 both write locations failed)";

void log(const std::string& message) {
    MountLog::write("panel IPC: " + message);
}

// A listening socket on 127.0.0.1:port, close-on-exec and non-blocking. Address reuse lets a
// restart bind while old connections linger in TIME_WAIT; SO_REUSEPORT is never set, so no other
// socket can share the port.
int openListener(int port, std::string& error) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = errnoText(errno);
        return -1;
    }
    int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        error = errnoText(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

int boundPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
}

std::string peerHost(const sockaddr_storage& peer) {
    char text[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET) {
        auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
        if (::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text)) return text;
    } else if (peer.ss_family == AF_INET6) {
        auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);
        if (::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text)) return text;
    }
    return {};
}

}  // namespace

bool systemRandomBytes(std::span<unsigned char> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

std::chrono::milliseconds panelBindRetryDelay(int attempt) {
    // A held port is tried for as long as the application runs: the program holding it may end
    // at any time, and one bind a minute costs nothing.
    constexpr std::chrono::milliseconds first{1000};
    constexpr std::chrono::milliseconds longest{60000};
    if (attempt <= 1) return first;
    if (attempt > 7) return longest;
    return std::min(longest, first * (1 << (attempt - 1)));
}

std::string generateIPCToken(const RandomSource& random) {
    unsigned char bytes[32];
    if (random && random(bytes)) {
        std::string token;
        token.reserve(64);
        char pair[3];
        for (unsigned char b : bytes) {
            std::snprintf(pair, sizeof pair, "%02x", b);
            token += pair;
        }
        return token;
    }
    // Without random bytes there is no token at all (empty), and every token check fails.
    auto first = randomUUID();
    auto second = randomUUID();
    if (!first || !second) return {};
    std::string token;
    for (char c : *first + *second)
        if (c != '-') token += c;
    return token;
}

bool isLoopbackEndpoint(std::string_view host) {
    return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

bool writePrivateFile(const std::string& contents, const std::string& path, std::string* why) {
    auto fail = [why](std::string reason) {
        if (why) *why = std::move(reason);
        return false;
    };
    const std::string dir = parentDirectory(path);
    const std::string name(lastPathComponent(path));
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0) {
        if (errno != ENOENT) return fail(dir + ": " + errnoText(errno));
        if (!makePrivateDirectories(dir)) return fail(dir + ": the folder cannot be created");
    }
    int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) return fail(dir + ": " + errnoText(errno));
    auto failClosing = [&](std::string reason) {
        ::close(dirFd);
        return fail(std::move(reason));
    };
    if (::fstat(dirFd, &info) != 0) return failClosing(dir + ": " + errnoText(errno));
    if (info.st_uid != ::geteuid()) return failClosing(dir + " belongs to another user");
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return failClosing(dir + " is writable by group or others");

    static std::atomic<unsigned> counter{0};
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary = "." + name + "." + std::to_string(::getpid()) + "." +
                    std::to_string(counter.fetch_add(1));
        fd = ::openat(dirFd, temporary.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return failClosing(path + ": " + errnoText(errno));
    bool written = ::fchmod(fd, 0600) == 0 && writeAll(fd, contents) && ::fsync(fd) == 0;
    int err = errno;
    written = (::close(fd) == 0) && written;
    if (!written || ::renameat(dirFd, temporary.c_str(), dirFd, name.c_str()) != 0) {
        if (written) err = errno;
        ::unlinkat(dirFd, temporary.c_str(), 0);
        return failClosing(path + ": " + errnoText(err));
    }
    // The rename itself is not made durable: a start writes a fresh token anyway, and the file's
    // data was synced above, so a crash leaves the old token or the new one, never a torn file.
    ::close(dirFd);
    return true;
}

std::optional<std::string> writeIPCTokenFile(const std::string& token,
                                             const std::string& directory) {
    const std::string dir = directory.empty() ? stateDirectory() : directory;
    const std::string path = dir + "/" + PanelIPCServer::tokenFileName;
    std::string why;
    if (writePrivateFile(token, path, &why)) return LogRedactor::redact(path);
    log("token file not written: " + why);
    // The application-group container of a sandboxed build does not exist here.
    return std::nullopt;
}

// The server's state and its io thread. Connections live in `connections`, touched only on the io
// thread; answers coming back from routes find their connection there by id.
//
// A connection costs as few system calls and thread hops as it can: the listener is drained in
// batches, the request is read at once after the accept (it is usually there already), and a
// descriptor joins the io loop's readiness set only when it has to wait. A request without a body
// is routed on the io thread itself (data sources never block); one with a body, whose JSON may
// be large, on the route pool. Answers from other threads are queued and taken over by the io
// thread in one go, with one wake-up however many arrived together. The answer goes out with one
// send, and the connection closes.
//
// A connection is "waiting" from its accept until its whole request is in. Waiting connections
// are kept in the order they came, each with its deadline; one timer, running while any wait,
// closes those past their deadline. An answer sent before the request was whole (an early error,
// or a route that does not read the body) is followed by a half close and the rest of the
// request is read and dropped until the client closes or the deadline passes: closing with
// unread bytes would reset the connection and could take the answer with it.
struct PanelIPCServer::Impl : std::enable_shared_from_this<Impl> {
    // Most connections the listener hands over before the io thread turns to other work.
    static constexpr int acceptBatch = 64;
    // How long accepting rests when descriptors or memory ran out, before it tries again.
    static constexpr std::chrono::milliseconds shortagePause{100};
    using Clock = std::chrono::steady_clock;

    struct Connection {
        Connection(asio::io_context& io, int fd, std::uint64_t id) : fd(fd), id(id), socket(io) {}
        ~Connection() { closeSocket(); }
        Connection(const Connection&) = delete;
        Connection& operator=(const Connection&) = delete;

        // Puts the descriptor in the io loop's readiness set, the first time it has to wait.
        bool watch() {
            if (watched) return true;
            asio::error_code ec;
            socket.assign(Tcp::v4(), fd, ec);
            watched = !ec;
            return watched;
        }

        void closeSocket() {
            if (fd < 0) return;
            ::shutdown(fd, SHUT_RDWR);
            if (watched) {
                asio::error_code ignored;
                socket.close(ignored);
            } else {
                ::close(fd);
            }
            fd = -1;
        }

        int fd;
        const std::uint64_t id;
        bool watched = false;
        // Used only to wait for readiness; reads and writes are plain calls on `fd`.
        Tcp::socket socket;
        std::string buffer;
        PanelIPCParser::IncrementalParser parser;
        std::string reply;
        std::size_t replySent = 0;
        // While the request is not whole: when the connection is closed unanswered.
        Clock::time_point deadline;
        // The head has been looked at (and its route's use of the body decided).
        bool headSeen = false;
        // The whole request arrived; otherwise what follows the answer is read and dropped.
        bool requestWhole = false;
        bool draining = false;
        std::size_t drained = 0;
    };

    struct State {
        std::shared_ptr<Tcp::acceptor> listener;
        std::shared_ptr<const std::string> token;
        std::shared_ptr<PanelIPCDataSource> dataSource;
    };

    explicit Impl(PanelIPCServerConfig configuration)
        : config(std::move(configuration)),
          tokenDirectory(config.tokenDirectory.empty() ? stateDirectory() : config.tokenDirectory) {
    }

    void startIoThread() {
        ioThread = std::thread([this] { io.run(); });
    }

    void shutdown() {
        auto listener = state.withLock([](State& s) {
            s.dataSource.reset();
            return std::exchange(s.listener, nullptr);
        });
        retire(std::move(listener));
        {
            std::lock_guard lock(starting);
            ++startCount;
        }
        asio::post(io, [this] {
            bindRetry.cancel();
            acceptPause.cancel();
            sweep.cancel();
            waiting.clear();
            for (auto& [id, connection] : connections) connection->closeSocket();
            connections.clear();
        });
        work.reset();
        routes.join();
        ioThread.join();
    }

    // Binds the port and, once bound, writes a fresh token and serves `dataSource`. Called with
    // `starting` held. False, with why, when the port can't be bound.
    bool listen(std::shared_ptr<PanelIPCDataSource> dataSource, std::string& error) {
        int fd = openListener(config.port, error);
        if (fd < 0) return false;
        auto listener = std::make_shared<Tcp::acceptor>(io);
        asio::error_code ec;
        listener->assign(Tcp::v4(), fd, ec);
        if (ec) {
            ::close(fd);
            error = ec.message();
            return false;
        }
        std::string token = generateIPCToken(config.random);
        auto written = writeIPCTokenFile(token, tokenDirectory);
        log("token written to " + written.value_or(kNowhere));
        port = boundPort(fd);
        state.withLock([&](State& s) {
            s.listener = listener;
            s.token = std::make_shared<const std::string>(std::move(token));
            s.dataSource = std::move(dataSource);
        });
        asio::post(io, [weak = weak_from_this(), listener] {
            if (auto self = weak.lock()) self->accept(listener);
        });
        report(PanelListenerStatus::State::listening);
        return true;
    }

    // Another attempt to bind, after the wait for `attempt` (io thread's timer), unless a start
    // or stop came in between.
    void retryListen(std::uint64_t forStart, std::shared_ptr<PanelIPCDataSource> dataSource,
                     int attempt) {
        asio::post(io, [weak = weak_from_this(), forStart, dataSource = std::move(dataSource),
                        attempt]() mutable {
            auto self = weak.lock();
            if (!self) return;
            self->bindRetry.expires_after(self->config.bindRetryDelay(attempt));
            self->bindRetry.async_wait([weak, forStart, dataSource = std::move(dataSource),
                                        attempt](const asio::error_code& ec) mutable {
                auto self = weak.lock();
                if (ec || !self) return;
                std::lock_guard lock(self->starting);
                if (self->startCount != forStart) return;
                std::string error;
                if (self->listen(dataSource, error)) {
                    log("port " + std::to_string(self->config.port) + " is free again");
                    return;
                }
                self->retryListen(forStart, std::move(dataSource), attempt + 1);
            });
        });
    }

    void report(PanelListenerStatus::State now) {
        if (config.statusChanged) config.statusChanged({now, config.port});
    }

    void accept(const std::shared_ptr<Tcp::acceptor>& listener) {
        listener->async_wait(Tcp::acceptor::wait_read,
                             [weak = weak_from_this(), listener](const asio::error_code& ec) {
                                 auto self = weak.lock();
                                 if (!self || !self->isCurrent(listener)) return;
                                 if (ec) return log("listener failed: " + ec.message());
                                 self->acceptBatchFrom(listener);
                             });
    }

    bool isCurrent(const std::shared_ptr<Tcp::acceptor>& listener) {
        return state.withLock([&](const State& s) { return s.listener == listener; });
    }

    // Stops a listener that was taken out of the state. The kernel stops accepting at once (a
    // client connecting after this is refused); the socket itself is closed on the io thread.
    void retire(std::shared_ptr<Tcp::acceptor> listener) {
        if (!listener) return;
        ::shutdown(listener->native_handle(), SHUT_RDWR);
        asio::post(io, [listener] {
            asio::error_code ignored;
            listener->close(ignored);
        });
    }

    // Takes every waiting connection, up to a batch. The readiness wait only reports new
    // arrivals, so the listener is drained until it has nothing left before waiting again; after
    // a full batch the rest is taken on a later turn of the io loop.
    void acceptBatchFrom(const std::shared_ptr<Tcp::acceptor>& listener) {
        for (int taken = 0; taken < acceptBatch; ++taken) {
            sockaddr_storage peer{};
            socklen_t length = sizeof peer;
            int fd = ::accept4(listener->native_handle(), reinterpret_cast<sockaddr*>(&peer),
                               &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                int err = errno;
                // A connection that went away before it was taken: on to the next.
                if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
                // Nothing left.
                if (err == EAGAIN || err == EWOULDBLOCK) return accept(listener);
                // Out of descriptors while connections wait for their requests: the one that has
                // waited longest gives its descriptor to the next client.
                if ((err == EMFILE || err == ENFILE) && !waiting.empty()) {
                    closeLongestWaiting();
                    continue;
                }
                // Out of descriptors or memory for now: the connections wait in the backlog
                // until some are free again.
                if (isShortage(err)) return pauseAccepting(listener, err);
                if (isCurrent(listener)) log("listener failed: " + errnoText(err));
                return;
            }
            shortage = false;
            if (!isLoopbackEndpoint(peerHost(peer))) {
                ::close(fd);
                continue;
            }
            if (!waiting.empty() && waiting.size() >= config.maxWaitingConnections)
                closeLongestWaiting();
            auto connection = std::make_shared<Connection>(io, fd, nextConnectionId++);
            connection->deadline = Clock::now() + config.headTimeout;
            connections.emplace(connection->id, connection);
            waiting.insert(connection->id);
            watchDeadlines();
            receive(connection);
        }
        asio::post(io, [weak = weak_from_this(), listener] {
            auto self = weak.lock();
            if (self && self->isCurrent(listener)) self->acceptBatchFrom(listener);
        });
    }

    static bool isShortage(int err) {
        return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
    }

    // A shortage is logged once when it begins, not at every retry; taking the next connection
    // ends it.
    void pauseAccepting(const std::shared_ptr<Tcp::acceptor>& listener, int err) {
        if (!isCurrent(listener)) return;
        if (!shortage) log("accepting paused: " + errnoText(err));
        shortage = true;
        acceptPause.expires_after(shortagePause);
        acceptPause.async_wait([weak = weak_from_this(), listener](const asio::error_code& ec) {
            auto self = weak.lock();
            if (ec || !self || !self->isCurrent(listener)) return;
            self->acceptBatchFrom(listener);
        });
    }

    void waitToRead(const std::shared_ptr<Connection>& connection) {
        if (!connection->watch()) return close(*connection);
        connection->socket.async_wait(Tcp::socket::wait_read, [weak = weak_from_this(), connection](
                                                                  const asio::error_code& ec) {
            auto self = weak.lock();
            if (!self || connection->fd < 0) return;
            if (ec) return self->close(*connection);
            self->receive(connection);
        });
    }

    // Reads of at most 65536 bytes, each followed by what the bytes so far make of the request,
    // until the request is whole or the socket has nothing more (the readiness wait only reports
    // new arrivals).
    void receive(const std::shared_ptr<Connection>& connection) {
        static thread_local char scratch[maxReadBytes];
        for (;;) {
            ssize_t n = ::recv(connection->fd, scratch, sizeof scratch, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return waitToRead(connection);
                return close(*connection);
            }
            // The client finished before its request was whole, or after its early answer.
            if (n == 0) return close(*connection);
            if (connection->draining) {
                connection->drained += static_cast<std::size_t>(n);
                if (connection->drained > maxRequestBytes) return close(*connection);
                continue;
            }
            connection->buffer.append(scratch, static_cast<std::size_t>(n));
            if (connection->buffer.size() > maxRequestBytes)
                return send(*connection,
                            serializeResponse(errorResponse(400, "request too large")));
            std::optional<PanelIPCRequest> request;
            try {
                request = connection->parser.parse(connection->buffer);
            } catch (const PanelIPCParser::ParseError&) {
                return send(*connection,
                            serializeResponse(errorResponse(400, "malformed request")));
            }
            if (request) {
                connection->requestWhole = true;
                waiting.erase(connection->id);
                return dispatch(*connection, std::move(*request));
            }
            if (const PanelIPCRequest* head = connection->parser.head();
                head && !connection->headSeen) {
                connection->headSeen = true;
                connection->deadline = Clock::now() + config.bodyTimeout;
                auto token = state.withLock([](const State& s) { return s.token; });
                // A body nobody reads is never kept: the route answers from the head.
                if (!routeReadsBody(*head, token ? *token : std::string()))
                    return dispatch(*connection, PanelIPCRequest(*head));
            }
        }
    }

    // Keeps reading what the client still sends after its early answer, dropping it.
    void drain(const std::shared_ptr<Connection>& connection) {
        ::shutdown(connection->fd, SHUT_WR);
        connection->draining = true;
        std::string().swap(connection->buffer);
        connection->parser = PanelIPCParser::IncrementalParser();
        receive(connection);
    }

    void closeLongestWaiting() {
        auto it = connections.find(*waiting.begin());
        if (it != connections.end())
            close(*it->second);
        else
            waiting.erase(waiting.begin());
    }

    // Runs the deadline timer while any connection waits; a tick closes those past their
    // deadline.
    void watchDeadlines() {
        if (sweeping || waiting.empty()) return;
        sweeping = true;
        sweep.expires_after(sweepInterval());
        sweep.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
            auto self = weak.lock();
            if (!self) return;
            self->sweeping = false;
            if (ec) return;
            const auto now = Clock::now();
            std::vector<std::shared_ptr<Connection>> late;
            for (auto id : self->waiting) {
                auto it = self->connections.find(id);
                if (it != self->connections.end() && it->second->deadline <= now)
                    late.push_back(it->second);
            }
            for (auto& connection : late) self->close(*connection);
            self->watchDeadlines();
        });
    }

    std::chrono::milliseconds sweepInterval() const {
        auto shortest = std::min(config.headTimeout, config.bodyTimeout) / 4;
        return std::clamp(shortest, std::chrono::milliseconds(5), std::chrono::milliseconds(500));
    }

    void dispatch(Connection& connection, PanelIPCRequest request) {
        std::string().swap(connection.buffer);
        auto [token, dataSource] =
            state.withLock([](const State& s) { return std::make_pair(s.token, s.dataSource); });
        if (!dataSource)
            return send(connection, serializeResponse(errorResponse(503, "server not ready")));
        const bool hasBody = !request.body.empty();
        auto route = [weak = weak_from_this(), id = connection.id, request = std::move(request),
                      token = std::move(token), dataSource = std::move(dataSource)]() mutable {
            routeRequest(std::move(request), *token, dataSource,
                         [weak, id](PanelIPCResponse response) {
                             if (auto self = weak.lock())
                                 self->answer(id, serializeResponse(response));
                         });
        };
        if (hasBody)
            asio::post(routes, std::move(route));
        else
            route();
    }

    // From any thread: queues the answer for the io thread, which sends it if its connection is
    // still there. Only the first answer of a batch wakes the io thread. An answer made on the io
    // thread itself (a route whose data was at hand) goes out at once.
    void answer(std::uint64_t id, std::string bytes) {
        if (io.get_executor().running_in_this_thread()) {
            auto it = connections.find(id);
            if (it != connections.end()) send(*it->second, std::move(bytes));
            return;
        }
        bool first = answers.withLock([&](std::vector<std::pair<std::uint64_t, std::string>>& a) {
            a.emplace_back(id, std::move(bytes));
            return a.size() == 1;
        });
        if (!first) return;
        asio::post(io, [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self) return;
            std::vector<std::pair<std::uint64_t, std::string>> batch;
            self->answers.withLock([&](auto& a) { batch.swap(a); });
            for (auto& [id, bytes] : batch) {
                auto it = self->connections.find(id);
                if (it != self->connections.end()) self->send(*it->second, std::move(bytes));
            }
        });
    }

    // The one answer of a connection; the connection closes once the bytes are out (or failed).
    void send(Connection& connection, std::string bytes) {
        connection.reply = std::move(bytes);
        connection.replySent = 0;
        sendRest(connection);
    }

    void sendRest(Connection& connection) {
        while (connection.replySent < connection.reply.size()) {
            ssize_t n = ::send(connection.fd, connection.reply.data() + connection.replySent,
                               connection.reply.size() - connection.replySent, MSG_NOSIGNAL);
            if (n >= 0) {
                connection.replySent += static_cast<std::size_t>(n);
                continue;
            }
            if (errno == EINTR) continue;
            if ((errno != EAGAIN && errno != EWOULDBLOCK) || !connection.watch())
                return close(connection);
            auto keep = connections.at(connection.id);
            connection.socket.async_wait(Tcp::socket::wait_write, [weak = weak_from_this(), keep](
                                                                      const asio::error_code& ec) {
                auto self = weak.lock();
                if (!self || keep->fd < 0) return;
                if (ec) return self->close(*keep);
                self->sendRest(*keep);
            });
            return;
        }
        if (connection.requestWhole) return close(connection);
        drain(connections.at(connection.id));
    }

    void close(Connection& connection) {
        connection.closeSocket();
        waiting.erase(connection.id);
        connections.erase(connection.id);
    }

    const PanelIPCServerConfig config;
    const std::string tokenDirectory;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    // Guards the listener, the token and the data source; held for a few lines only.
    Guarded<State> state;
    std::atomic<int> port{0};
    // io thread only.
    std::unordered_map<std::uint64_t, std::shared_ptr<Connection>> connections;
    std::uint64_t nextConnectionId = 1;
    // Held by start(), stop() and an attempt to bind again, each of which counts as a start:
    // an attempt made for an earlier start gives up.
    std::mutex starting;
    std::uint64_t startCount = 0;
    // The wait before the next attempt to bind (io thread only).
    asio::steady_timer bindRetry{io};
    // The retry after a shortage, and whether one is under way (io thread only).
    asio::steady_timer acceptPause{io};
    bool shortage = false;
    // The connections without a whole request, oldest first, and their deadline timer (io
    // thread only).
    std::set<std::uint64_t> waiting;
    asio::steady_timer sweep{io};
    bool sweeping = false;
    // Answers handed over by other threads, waiting for the io thread.
    Guarded<std::vector<std::pair<std::uint64_t, std::string>>> answers;
    // Where requests with a body are routed, off the io thread.
    asio::thread_pool routes{2};
    std::thread ioThread;
};

PanelIPCServer::PanelIPCServer(int port)
    : PanelIPCServer([port] {
          PanelIPCServerConfig config;
          config.port = port;
          return config;
      }()) {}

PanelIPCServer::PanelIPCServer(PanelIPCServerConfig config)
    : impl_(std::make_shared<Impl>(std::move(config))) {
    impl_->startIoThread();
}

PanelIPCServer::~PanelIPCServer() {
    impl_->shutdown();
}

PanelIPCServer& PanelIPCServer::shared() {
    static PanelIPCServer server(defaultPort);
    return server;
}

void PanelIPCServer::start(std::shared_ptr<PanelIPCDataSource> dataSource) {
    Impl& impl = *impl_;
    std::lock_guard lock(impl.starting);
    const auto thisStart = ++impl.startCount;
    auto old = impl.state.withLock([](Impl::State& s) {
        s.dataSource.reset();
        return std::exchange(s.listener, nullptr);
    });
    impl.port = 0;
    impl.retire(std::move(old));

    // The port first: a start that can't serve (another instance holds the port, say) must not
    // rewrite the token file under the clients of the one that does.
    std::string error;
    if (impl.listen(dataSource, error)) return;
    log("failed to create listener on port " + std::to_string(impl.config.port) + ": " + error +
        "; the token file is left as it was; trying again until the port is free");
    impl.report(PanelListenerStatus::State::portUnavailable);
    impl.retryListen(thisStart, std::move(dataSource), 1);
}

void PanelIPCServer::stop() {
    std::lock_guard lock(impl_->starting);
    ++impl_->startCount;
    auto listener = impl_->state.withLock([](Impl::State& s) {
        s.dataSource.reset();
        return std::exchange(s.listener, nullptr);
    });
    impl_->port = 0;
    impl_->retire(std::move(listener));
    impl_->report(PanelListenerStatus::State::off);
}

int PanelIPCServer::listeningPort() const {
    return impl_->port;
}

std::string PanelIPCServer::tokenFilePath() const {
    return impl_->tokenDirectory + "/" + tokenFileName;
}

}  // namespace nimbrel
