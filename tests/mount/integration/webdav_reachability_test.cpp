#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "mount/webdav_mounter.hpp"
#include "tests/support/test_support.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

// Accepts one connection, notes the client's port and never answers.
class SilentServer {
public:
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 4);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                sockaddr_in peer{};
                socklen_t peerLen = sizeof peer;
                int client =
                    ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC);
                if (client < 0) continue;
                held_ = client;
                clientPort_ = ntohs(peer.sin_port);
                return;
            }
        });
    }
    ~SilentServer() {
        stop_ = true;
        thread_.join();
        if (held_ >= 0) ::close(held_);
        ::close(fd_);
    }
    int port() const { return port_; }
    int clientPort() const { return clientPort_; }

private:
    int fd_ = -1;
    int port_ = 0;
    int held_ = -1;
    std::atomic<int> clientPort_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Our own descriptor whose local end is loopback port `port`.
std::optional<int> socketWithLocalPort(int port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename());
        sockaddr_in local{};
        socklen_t len = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
        if (local.sin_family == AF_INET && ntohs(local.sin_port) == port) return fd;
    }
    return std::nullopt;
}

TEST(WebDAVReachability, TheCheckConnectionIsCloseOnExec) {
    SilentServer server;
    WebDAVMounterConfig config;
    config.bridgePort = server.port();
    WebDAVMounter mounter(config);

    std::atomic<bool> reachable{true};
    std::thread check([&] { reachable = mounter.isServerReachable(2s, {}); });
    ASSERT_TRUE(test::waitUntil([&] { return server.clientPort() != 0; }, 2s));
    auto fd = socketWithLocalPort(server.clientPort());
    ASSERT_TRUE(fd) << "the check's connection was not found";
    int flags = ::fcntl(*fd, F_GETFD);
    check.join();
    EXPECT_NE(flags & FD_CLOEXEC, 0);
    EXPECT_FALSE(reachable);  // no answer within the time limit
}

}  // namespace
}  // namespace nimbrel
