// Who listens on a loopback port, read from the kernel's tables, and the plain HEAD request the
// drive's reachability check makes there.

#include "platform/loopback_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/loopback_http.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

// As the kernel prints them on a little-endian machine: port 9007 is 232F.
constexpr std::string_view kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:232F 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        0 4242 1\n"
    "   1: 0100007F:232F 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 4243 1\n"
    "   2: 0100007F:2330 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1002        0 4244 1\n"
    "   3: 0200007F:232F 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1003        0 4245 1\n"
    "   4: 00000000:232F 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4246 1\n";
constexpr std::string_view kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000000000000:232F 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1004        0 1 1\n"
    "   1: 00000000000000000000000001000000:232F 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1005        0 2 1\n"
    "   2: 0000000000000000FFFF00000100007F:232F 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1006        0 3 1\n";

TEST(LoopbackListener, TablesGiveTheUidsOfListenersThatTakeLoopbackConnections) {
    // 127.0.0.1 and 0.0.0.0 listeners; not a connection in another state, another port, or
    // another loopback address.
    EXPECT_EQ(loopbackListenersIn(kTcp, 9007), (std::vector<uid_t>{1001, 0}));
    // :: and ::ffff:127.0.0.1 take connections to 127.0.0.1; ::1 does not.
    EXPECT_EQ(loopbackListenersIn(kTcp6, 9007), (std::vector<uid_t>{1004, 1006}));
    EXPECT_EQ(loopbackListenersIn(kTcp, 9008), (std::vector<uid_t>{1002}));
    EXPECT_TRUE(loopbackListenersIn(kTcp, 9009).empty());
    EXPECT_TRUE(loopbackListenersIn("garbage\n   0: zz:232F 0 0A 0 0 0 x\n", 9007).empty());
}

// A listening socket on a free port of the given address family's loopback-taking address.
int listenOn(int family, const char* address, int& port) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &a.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    } else {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, address, &a.sin6_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin6_port);
    }
    ::listen(fd, 4);
    return fd;
}

TEST(LoopbackListener, ARealListenerIsOursAndForeignToAnyoneElse) {
    for (auto [family, address] : {std::pair{AF_INET, "127.0.0.1"}, std::pair{AF_INET, "0.0.0.0"},
                                   std::pair{AF_INET6, "::"}}) {
        int port = 0;
        int fd = listenOn(family, address, port);
        if (fd < 0 && family == AF_INET6) continue;  // no IPv6 here
        ASSERT_GE(fd, 0) << address;
        auto mine = loopbackListenerOwner(port, ::geteuid());
        EXPECT_EQ(mine.kind, LoopbackListener::Kind::ours) << address;
        auto other = loopbackListenerOwner(port, ::geteuid() + 1);
        EXPECT_EQ(other.kind, LoopbackListener::Kind::foreign) << address;
        EXPECT_EQ(other.uid, ::geteuid()) << address;
        ::close(fd);
        EXPECT_EQ(loopbackListenerOwner(port, ::geteuid()).kind, LoopbackListener::Kind::none);
    }
}

// Answers one request with `reply` (nothing: holds the connection) and keeps what it received.
class OneShotServer {
public:
    explicit OneShotServer(std::string reply) : reply_(std::move(reply)) {
        fd_ = listenOn(AF_INET, "127.0.0.1", port_);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 20) <= 0) continue;
                int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) continue;
                std::string got;
                char buffer[1024];
                while (got.find("\r\n\r\n") == std::string::npos) {
                    ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                    if (n <= 0) break;
                    got.append(buffer, static_cast<std::size_t>(n));
                }
                request_ = got;
                received_ = true;
                if (!reply_.empty()) (void)::send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
                while (reply_.empty() && !stop_) std::this_thread::sleep_for(10ms);
                ::close(client);
                return;
            }
        });
    }
    ~OneShotServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    std::string request() const { return received_ ? request_ : std::string(); }

private:
    std::string reply_;
    int fd_ = -1;
    int port_ = 0;
    std::string request_;
    std::atomic<bool> received_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(LoopbackHead, SendsTheCredentialAndReadsTheStatus) {
    EXPECT_EQ(basicAuthorization("nimbrel", "secret"), "Basic bmltYnJlbDpzZWNyZXQ=");
    EXPECT_EQ(basicAuthorization("a", "bc"), "Basic YTpiYw==");

    struct Case {
        const char* reply;
        std::optional<int> status;
    };
    for (auto c : {Case{"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", 401},
                   Case{"HTTP/1.0 200 OK\r\n\r\n", 200}, Case{"SSH-2.0-OpenSSH\r\n", std::nullopt}}) {
        OneShotServer server(c.reply);
        auto status = loopbackHeadStatus("127.0.0.1", server.port(), "Basic bmltYnJlbDpzZWNyZXQ=",
                                         5s, {});
        EXPECT_EQ(status, c.status) << c.reply;
        EXPECT_EQ(server.request().rfind("HEAD / HTTP/1.1\r\n", 0), 0u) << server.request();
        EXPECT_NE(server.request().find("\r\nAuthorization: Basic bmltYnJlbDpzZWNyZXQ=\r\n"),
                  std::string::npos)
            << server.request();
    }
}

TEST(LoopbackHead, ASilentServerOrAStopRequestEndsTheWait) {
    OneShotServer silent("");
    EXPECT_EQ(loopbackHeadStatus("127.0.0.1", silent.port(), "", 300ms, {}), std::nullopt);
    std::stop_source stop;
    std::thread stopper([&] {
        while (silent.request().empty()) std::this_thread::sleep_for(5ms);
        stop.request_stop();
    });
    OneShotServer held("");
    auto status = loopbackHeadStatus("127.0.0.1", held.port(), "", std::chrono::hours(1),
                                     stop.get_token());
    stopper.join();
    EXPECT_EQ(status, std::nullopt);
}

}  // namespace
}  // namespace nimbrel
