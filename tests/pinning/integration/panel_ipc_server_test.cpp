#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "pinning/panel_ipc_server.hpp"
#include "platform/guarded.hpp"
#include "platform/once_slot.hpp"
#include "platform/serial_queue.hpp"
#include "tests/pinning/integration/panel_http_client.hpp"
#include "tests/support/test_support.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::httpRequest;
using test::PanelConnection;
using test::roundTrip;

// Answers from a thread of its own, later, as the live data source does from the main queue.
class AsyncDataSource final : public PanelIPCDataSource {
public:
    void status(std::function<void(PanelStatusPayload)> reply) override {
        queue_.async([reply] { reply({false, "webdav", std::nullopt, "archive"}); });
    }
    void pin(std::vector<std::string> paths, bool,
             std::function<void(std::string)> reply) override {
        pinned_ += static_cast<int>(paths.size());
        queue_.async([reply] { reply("PIN-JOB"); });
    }
    void evict(std::vector<std::string>, bool, std::function<void(std::string)> reply) override {
        queue_.async([reply] { reply("EVICT-JOB"); });
    }
    void progress(std::string, std::function<void(std::optional<WarmupProgress>)> reply) override {
        queue_.async([reply] { reply(std::nullopt); });
    }
    void pinned(std::function<void(std::vector<PinnedItem>)> reply) override {
        queue_.async([reply, items = pinnedItems] { reply(items); });
    }
    std::atomic<int> pinned_{0};
    // Set before the server starts.
    std::vector<PinnedItem> pinnedItems;

private:
    SerialQueue queue_{"fake-source"};
};

// A request head without a body that announces one of `length` bytes.
std::string headWithLength(std::string head, std::size_t length) {
    return head.replace(head.size() - 2, 0, "Content-Length: " + std::to_string(length) + "\r\n");
}

class PanelIPCServerTest : public ::testing::Test {
protected:
    PanelIPCServerTest() {
        config.port = 0;
        config.tokenDirectory = home / ".nimbrel-storage";
    }

    std::unique_ptr<PanelIPCServer> startServer() {
        auto made = std::make_unique<PanelIPCServer>(config);
        made->start(source);
        EXPECT_NE(made->listeningPort(), 0);
        return made;
    }
    std::string token() const { return test::readFile(config.tokenDirectory + "/ipc-token"); }

    test::TempDir home;
    PanelIPCServerConfig config;
    std::shared_ptr<AsyncDataSource> source = std::make_shared<AsyncDataSource>();
};

TEST_F(PanelIPCServerTest, TokenFileAndTokenGuardedRoutes) {
    auto logMark = test::mountLogLines().size();
    auto server = startServer();
    const int port = server->listeningPort();
    const std::string dir = config.tokenDirectory;
    EXPECT_EQ(test::fileMode(dir), 0700u);
    EXPECT_EQ(test::fileMode(dir + "/ipc-token"), 0600u);
    const std::string first = token();
    EXPECT_EQ(first.size(), 64u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
    auto messages = test::mountLogMessagesSince(logMark);
    EXPECT_EQ(messages,
              std::vector<std::string>{"panel IPC: token written to " + dir + "/ipc-token"});

    auto options = roundTrip(port, "OPTIONS /pin HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(options.closed);
    EXPECT_EQ(options.status, 204);
    EXPECT_EQ(options.raw.substr(0, 25), "HTTP/1.1 204 No Content\r\n");
    EXPECT_EQ(options.headers, (std::map<std::string, std::string>{
                                   {"Access-Control-Allow-Origin", "*"},
                                   {"Access-Control-Allow-Headers", "Authorization, Content-Type"},
                                   {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
                                   {"Content-Length", "0"},
                                   {"Connection", "close"},
                               }));
    EXPECT_EQ(options.body, "");

    const std::string body = R"({"paths":["/Volumes/NimbrelDrive/a"]})";
    auto refused = roundTrip(port, httpRequest("POST", "/pin", std::nullopt, body));
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, R"({"error":"unauthorized"})");
    auto accepted = roundTrip(port, httpRequest("POST", "/pin", first, body));
    EXPECT_TRUE(accepted.closed);
    EXPECT_EQ(accepted.status, 202);
    EXPECT_EQ(accepted.body, R"({"jobId":"PIN-JOB"})");
    EXPECT_EQ(source->pinned_, 1);

    // A second start: a new token in the file, and only that one is accepted.
    server->start(source);
    const int secondPort = server->listeningPort();
    const std::string second = token();
    EXPECT_NE(second, first);
    EXPECT_EQ(roundTrip(secondPort, httpRequest("GET", "/pinned", first)).status, 401);
    EXPECT_EQ(roundTrip(secondPort, httpRequest("GET", "/pinned", second)).status, 200);

    // After stop the file stays and nobody listens.
    server->stop();
    EXPECT_EQ(server->listeningPort(), 0);
    EXPECT_EQ(token(), second);
    PanelConnection late(secondPort);
    EXPECT_FALSE(late.connected());
    EXPECT_EQ(late.connectErrno(), ECONNREFUSED);
}

TEST_F(PanelIPCServerTest, RequestSizeLimitsAndFraming) {
    auto server = startServer();
    const int port = server->listeningPort();
    const std::string bearer = token();

    // A whole request of exactly 1048576 bytes is served; one byte more is too large.
    auto sized = [&](std::size_t total) {
        std::string head = "POST /evict HTTP/1.1\r\nAuthorization: Bearer " + bearer +
                           "\r\nContent-Length: 0000000\r\n\r\n";
        std::string body = R"({"paths":[]})";
        body += std::string(total - head.size() - body.size(), ' ');
        std::string length = std::to_string(body.size());
        head.replace(head.find("0000000"), 7, std::string(7 - length.size(), '0') + length);
        EXPECT_EQ(head.size() + body.size(), total);
        return head + body;
    };
    auto largest = roundTrip(port, sized(1048576));
    EXPECT_EQ(largest.status, 202);
    EXPECT_EQ(largest.body, R"({"jobId":"EVICT-JOB"})");
    auto tooLarge = roundTrip(port, sized(1048577));
    EXPECT_TRUE(tooLarge.closed);
    EXPECT_EQ(tooLarge.status, 400);
    EXPECT_EQ(tooLarge.body, R"({"error":"request too large"})");
    // The server's own early answers carry no CORS headers.
    EXPECT_EQ(tooLarge.headers.count("Access-Control-Allow-Origin"), 0u);

    auto malformed = roundTrip(port, "GET\r\n\r\n");
    EXPECT_EQ(malformed.status, 400);
    EXPECT_EQ(malformed.body, R"({"error":"malformed request"})");
    auto notUtf8 = roundTrip(port, "GET /\xff HTTP/1.1\r\n\r\n");
    EXPECT_EQ(notUtf8.body, R"({"error":"malformed request"})");
    auto endless = roundTrip(port, std::string(40000, 'a'));
    EXPECT_EQ(endless.body, R"({"error":"malformed request"})");

    // A head in pieces with pauses is answered once it is whole.
    {
        PanelConnection pieces(port);
        std::string request = httpRequest("GET", "/status");
        for (std::size_t at = 0; at < request.size(); at += 7) {
            pieces.send(request.substr(at, 7));
            if (at + 7 < request.size()) {
                EXPECT_TRUE(pieces.quietFor(20ms));
            }
        }
        auto reply = pieces.readReply();
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(Json::parse(reply.body),
                  Json::parse(R"({"mounted":false,"backend":"webdav","profile":"archive"})"));
    }

    // The client stops sending before the body is complete: closed, no answer.
    {
        PanelConnection halfClosed(port);
        halfClosed.send("POST /pin HTTP/1.1\r\nAuthorization: Bearer " + bearer +
                        "\r\nContent-Length: 10\r\n\r\n12345");
        EXPECT_TRUE(halfClosed.quietFor(100ms));
        halfClosed.finishSending();
        auto reply = halfClosed.readReply();
        EXPECT_TRUE(reply.closed);
        EXPECT_EQ(reply.raw, "");
    }
}

TEST_F(PanelIPCServerTest, OnlyTheLoopbackAddressIsServed) {
    auto server = startServer();
    PanelConnection other(server->listeningPort(), "127.0.0.2");
    ASSERT_TRUE(other.connected());
    other.send(httpRequest("GET", "/status"));
    auto reply = other.readReply();
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.raw, "");
    PanelConnection own(server->listeningPort(), "127.0.0.1");
    own.send(httpRequest("GET", "/status"));
    EXPECT_EQ(own.readReply().status, 200);
}

TEST_F(PanelIPCServerTest, AnIdleClientHoldsUpNobody) {
    // Long enough that only a server waiting on them could make the requests below slow.
    config.headTimeout = std::chrono::seconds(60);
    auto server = startServer();
    const int port = server->listeningPort();
    PanelConnection idle(port);
    PanelConnection partial(port);
    partial.send("GET /status HTTP/1.1\r\n");
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(roundTrip(port, httpRequest("GET", "/status")).status, 200);
    EXPECT_LT(test::secondsSince(start), 30.0);
    // The waiting ones are still open and get nothing.
    EXPECT_TRUE(idle.quietFor(0ms));
    EXPECT_TRUE(partial.quietFor(0ms));
}

// A connection that does not send its request in time is closed unanswered: whether it sends
// nothing, a head that trickles in and never ends, or a body that never ends.
TEST_F(PanelIPCServerTest, ConnectionsThatDoNotFinishTheirRequestInTimeAreClosed) {
    config.headTimeout = 300ms;
    config.bodyTimeout = 300ms;
    auto server = startServer();
    const int port = server->listeningPort();
    const std::string pin = httpRequest("POST", "/pin", token());
    struct Row {
        const char* name;
        std::string first;
        // Sent again and again while the connection is open.
        std::string trickle;
    };
    const Row rows[] = {
        {"nothing at all", "", ""},
        {"a head a byte at a time", "GET /status HTTP/1.1\r\nX-Pad: ", "a"},
        {"a body that stops", headWithLength(pin, 100) + R"({"paths")", ""},
        {"a body a byte at a time", headWithLength(pin, 100000), " "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PanelConnection connection(port);
        ASSERT_TRUE(connection.connected());
        connection.send(row.first);
        auto start = std::chrono::steady_clock::now();
        bool closed = false;
        while (!closed && test::secondsSince(start) < 20) {
            if (!row.trickle.empty()) connection.send(row.trickle);
            closed = !connection.quietFor(50ms);
        }
        ASSERT_TRUE(closed) << "still open after 20 s";
        auto reply = connection.readReply();
        EXPECT_TRUE(reply.closed);
        EXPECT_EQ(reply.raw, "");
    }
    // Those who send in time are served as before.
    EXPECT_EQ(roundTrip(port, httpRequest("GET", "/status")).status, 200);
}

// Without the token nothing of a body is awaited or kept: the answer comes as soon as the head is
// in. Routes that never read a body answer from the head too; only a pin or evict with the token
// waits for its body.
TEST_F(PanelIPCServerTest, TheHeadDecidesBeforeAnyBodyIsRead) {
    auto server = startServer();
    const int port = server->listeningPort();
    struct Row {
        const char* name;
        std::string head;
        int status;
    };
    const Row rows[] = {
        {"pin without the token", headWithLength(httpRequest("POST", "/pin"), 1000000), 401},
        {"evict with a wrong token", headWithLength(httpRequest("POST", "/evict", "x"), 1000000), 401},
        {"status", headWithLength(httpRequest("GET", "/status"), 500000), 200},
        {"an unknown path", headWithLength(httpRequest("PUT", "/upload"), 500000), 404},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PanelConnection connection(port);
        connection.send(row.head);
        // The client goes on sending some of its body while the answer is on its way; the answer
        // still arrives whole and the server closes once the client has stopped.
        connection.send(std::string(200000, ' '));
        connection.finishSending();
        auto reply = connection.readReply();
        EXPECT_TRUE(reply.closed);
        EXPECT_EQ(reply.status, row.status);
    }
    PanelConnection owner(port);
    owner.send(headWithLength(httpRequest("POST", "/pin", token()), 12));
    EXPECT_TRUE(owner.quietFor(100ms));
    owner.send(R"({"paths":[]})");
    auto accepted = owner.readReply();
    EXPECT_EQ(accepted.status, 202);
    EXPECT_EQ(accepted.body, R"({"jobId":"PIN-JOB"})");
}

// Another local user holds more idle connections than the panel's process has descriptors; the
// owner's client is answered all the same. The server's descriptor limit is lowered for the
// test, leaving it room for everything but the flood; the idle connections come from a child
// process that does nothing but connect and wait.
TEST_F(PanelIPCServerTest, TheOwnerIsAnsweredWhileAnotherHoldsMoreConnectionsThanDescriptors) {
    auto server = startServer();
    const int port = server->listeningPort();
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    constexpr int idleConnections = 400;
    pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        // Plain system calls only: this child of a threaded process may use nothing else.
        ::close(ready[0]);
        ::close(release[1]);
        rlimit all{};
        ::getrlimit(RLIMIT_NOFILE, &all);
        all.rlim_cur = all.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &all);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int made = 0;
        for (int i = 0; i < idleConnections; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
                ++made;
        }
        char count = made == idleConnections ? 'y' : 'n';
        (void)!::write(ready[1], &count, 1);
        char ignored;
        (void)!::read(release[0], &ignored, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    int open = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++open;
    rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, static_cast<rlim_t>(open + 150));
    ASSERT_LT(low.rlim_cur, static_cast<rlim_t>(idleConnections));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

    char made = 0;
    EXPECT_EQ(::read(ready[0], &made, 1), 1);
    EXPECT_EQ(made, 'y') << "the child could not make all its connections";
    auto start = std::chrono::steady_clock::now();
    auto reply = roundTrip(port, httpRequest("GET", "/status"));
    const double seconds = test::secondsSince(start);
    EXPECT_EQ(reply.status, 200) << "no answer while the idle connections were held";
    RecordProperty("owner_answer_seconds", std::to_string(seconds));
    std::printf("owner answered in %.3f s beside %d idle connections (descriptor limit %llu)\n",
                seconds, idleConnections, static_cast<unsigned long long>(low.rlim_cur));

    ::close(release[1]);
    ::close(ready[0]);
    int status = 0;
    ::waitpid(holder, &status, 0);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(roundTrip(port, httpRequest("GET", "/status")).status, 200);
}

// Running out of descriptors is a passing state: clients that connected meanwhile wait in the
// backlog and are served once descriptors are free again.
TEST_F(PanelIPCServerTest, ADescriptorShortagePausesAcceptingOnly) {
    auto server = startServer();
    const int port = server->listeningPort();
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The clients' sockets exist before the table fills; connecting needs no new descriptor.
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(saved.rlim_max, 512);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    ASSERT_EQ(errno, EMFILE);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request = httpRequest("GET", "/status");
    for (int fd : clients) {
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
    }
    // No descriptor for the server to take them with: nothing comes back, for several retries.
    pollfd waiting{clients.front(), POLLIN, 0};
    EXPECT_EQ(::poll(&waiting, 1, 350), 0);

    for (int fd : fillers) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    for (int fd : clients) {
        pollfd answered{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&answered, 1, 5000), 1) << "a waiting client was never served";
        char head[12] = {};
        EXPECT_EQ(::recv(fd, head, sizeof head, MSG_WAITALL), 12);
        EXPECT_EQ(std::string(head, 12), "HTTP/1.1 200");
        ::close(fd);
    }
    EXPECT_EQ(roundTrip(port, request).status, 200);
}

// An answer larger than the socket takes at once goes out whole while the client reads slowly.
TEST_F(PanelIPCServerTest, ALargeAnswerIsSentWhole) {
    for (int i = 0; i < 30000; ++i)
        source->pinnedItems.push_back({"/Volumes/NimbrelDrive/folder/file-" + std::to_string(i),
                                       dateFromReferenceSeconds(0), std::nullopt});
    auto server = startServer();
    PanelConnection connection(server->listeningPort());
    connection.send(httpRequest("GET", "/pinned", token()));
    // Let the server fill the socket before anything is read (the first byte can take seconds
    // on a loaded machine: the answer is 30,000 entries).
    EXPECT_FALSE(connection.quietFor(30000ms));
    std::this_thread::sleep_for(100ms);
    auto reply = connection.readReply(30s);
    EXPECT_TRUE(reply.closed);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers["Content-Length"], std::to_string(reply.body.size()));
    auto list = Json::parse(reply.body);
    ASSERT_EQ(list.size(), 30000u);
    EXPECT_EQ(list.back()["path"], "/Volumes/NimbrelDrive/folder/file-29999");
}

TEST_F(PanelIPCServerTest, RequestsCompletedAfterStopGetServiceUnavailable) {
    auto server = startServer();
    PanelConnection connection(server->listeningPort());
    connection.send("GET /status HTTP/1.1\r\n");
    EXPECT_TRUE(connection.quietFor(50ms));
    server->stop();
    connection.send("\r\n");
    auto reply = connection.readReply();
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, R"({"error":"server not ready"})");
}

TEST_F(PanelIPCServerTest, UnsafeTokenFoldersAreRefused) {
    struct Row {
        const char* name;
        std::function<void(const std::string& dir)> prepare;
    };
    const Row rows[] = {
        {"writable by group",
         [](const std::string& dir) {
             ::mkdir(dir.c_str(), 0770);
             ::chmod(dir.c_str(), 0770);
         }},
        {"writable by others",
         [](const std::string& dir) {
             ::mkdir(dir.c_str(), 0703);
             ::chmod(dir.c_str(), 0703);
         }},
        {"a link to a folder",
         [this](const std::string& dir) {
             ::mkdir((home / "elsewhere").c_str(), 0700);
             ::symlink((home / "elsewhere").c_str(), dir.c_str());
         }},
        {"owned by another user",
         [](const std::string& dir) {
             ::mkdir(dir.c_str(), 0700);
             if (::chown(dir.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot chown here";
         }},
        {"a file", [](const std::string& dir) { test::writeFile(dir, "not a folder"); }},
        // Checked without ever opening it as a file, which would wait for a writer.
        {"a FIFO", [](const std::string& dir) { ::mkfifo(dir.c_str(), 0600); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir root;
        config.tokenDirectory = root / ".nimbrel-storage";
        row.prepare(config.tokenDirectory);
        auto mark = test::mountLogLines().size();
        auto server = startServer();
        auto messages = test::mountLogMessagesSince(mark);
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_TRUE(messages[0].starts_with("panel IPC: token file not written: ")) << messages[0];
        EXPECT_EQ(messages[1],
                  "panel IPC: token written to (nowhere \xE2\x80\x94 both write locations failed)");
        EXPECT_EQ(test::fileMode(config.tokenDirectory + "/ipc-token"), 0u);
        EXPECT_EQ(test::fileMode(root / "elsewhere/ipc-token"), 0u);
        // The server runs all the same.
        EXPECT_EQ(roundTrip(server->listeningPort(), httpRequest("GET", "/status")).status, 200);
    }
}

// The port is held by another start (or program): this start can't serve, so it leaves the token
// file alone, and the clients of the one that serves keep their token. It says so once, keeps
// trying with growing waits, and takes the port with a fresh token once it is free.
TEST_F(PanelIPCServerTest, ATakenPortIsTakenOnceFreeAndTheTokenFileLeftAloneUntilThen) {
    int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length);
    config.port = ntohs(address.sin_port);

    std::filesystem::create_directories(config.tokenDirectory);
    test::writeFile(config.tokenDirectory + "/ipc-token", "the serving start's token", 0600);

    // The waits are asked for but not waited: the third attempt holds until the port is freed.
    constexpr int heldAttempts = 3;
    std::vector<int> attempts;  // io thread until thirdAttempt is set
    OnceSlot<bool> thirdAttempt;
    OnceSlot<bool> portFreed;
    config.bindRetryDelay = [&](int attempt) {
        attempts.push_back(attempt);
        if (attempt == heldAttempts) {
            thirdAttempt.set(true);
            portFreed.wait();
        }
        return 0ms;
    };
    Guarded<std::vector<PanelListenerStatus>> statuses;
    config.statusChanged = [&](const PanelListenerStatus& status) {
        statuses.withLock([&](auto& all) { all.push_back(status); });
    };
    using State = PanelListenerStatus::State;
    auto mark = test::mountLogLines().size();
    PanelIPCServer server(config);
    server.start(source);
    EXPECT_EQ(server.listeningPort(), 0);

    ASSERT_TRUE(thirdAttempt.waitFor(60s));
    EXPECT_EQ(attempts, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(server.listeningPort(), 0);
    EXPECT_EQ(token(), "the serving start's token");
    EXPECT_EQ(statuses.withLock([](auto& all) { return all; }),
              (std::vector<PanelListenerStatus>{{State::portUnavailable, config.port}}));
    EXPECT_EQ(test::mountLogMessagesSince(mark),
              std::vector<std::string>{"panel IPC: failed to create listener on port " +
                                       std::to_string(config.port) +
                                       ": Address already in use; the token file is left as it "
                                       "was; trying again until the port is free"});

    ::close(blocker);
    portFreed.set(true);
    ASSERT_TRUE(test::waitUntil([&] { return server.listeningPort() == config.port; }, 60s));
    EXPECT_EQ(statuses.withLock([](auto& all) { return all.back(); }),
              (PanelListenerStatus{State::listening, config.port}));
    const auto fresh = token();
    EXPECT_EQ(fresh.size(), 64u);
    auto status = roundTrip(config.port, httpRequest("GET", "/status", fresh));
    EXPECT_EQ(status.status, 200) << status.body;

    // The waits grow from a second to a minute and stay there.
    std::vector<long long> waits;
    for (int attempt : {1, 2, 3, 6, 7, 8, 1000})
        waits.push_back(panelBindRetryDelay(attempt).count());
    EXPECT_EQ(waits, (std::vector<long long>{1000, 2000, 4000, 32000, 60000, 60000, 60000}));
}

TEST(PanelIPCTokenTest, RandomBytesOrTheUUIDFallback) {
    auto token = generateIPCToken();
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(generateIPCToken(), token);

    auto fixed = generateIPCToken([](std::span<unsigned char> out) {
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(i);
        return true;
    });
    EXPECT_EQ(fixed, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

    auto fallback = generateIPCToken([](std::span<unsigned char>) { return false; });
    EXPECT_EQ(fallback.size(), 64u);
    EXPECT_EQ(fallback.find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

TEST(PanelIPCTokenTest, PrivateFileReplacesTheOldOneWhole) {
    test::TempDir dir;
    const std::string path = dir / "state/ipc-token";
    ASSERT_TRUE(writePrivateFile("first", path));
    ASSERT_TRUE(writePrivateFile("second", path));
    EXPECT_EQ(test::readFile(path), "second");
    EXPECT_EQ(test::fileMode(path), 0600u);
    // A link planted at the target is replaced, never followed.
    test::writeFile(dir / "victim", "keep");
    ::unlink(path.c_str());
    ASSERT_EQ(::symlink((dir / "victim").c_str(), path.c_str()), 0);
    ASSERT_TRUE(writePrivateFile("third", path));
    EXPECT_EQ(test::readFile(dir / "victim"), "keep");
    EXPECT_EQ(test::readFile(path), "third");
    // No temporary file is left behind.
    std::size_t entries = 0;
    for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator(dir / "state"))
        ++entries;
    EXPECT_EQ(entries, 1u);
    EXPECT_TRUE(isLoopbackEndpoint("127.0.0.1"));
    EXPECT_TRUE(isLoopbackEndpoint("::1"));
    EXPECT_TRUE(isLoopbackEndpoint("localhost"));
    EXPECT_FALSE(isLoopbackEndpoint("127.0.0.2"));
    EXPECT_FALSE(isLoopbackEndpoint("0.0.0.0"));
}

}  // namespace
}  // namespace nimbrel
