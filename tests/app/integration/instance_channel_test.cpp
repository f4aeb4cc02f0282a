#include "app/instance_channel.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/peer_policy.hpp"
#include "tests/app/app_test_support.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

// Both ends are this test program: the policy expects our own executable.
PeerPolicy ourPolicy() {
    return PeerPolicy(::getuid(), ownExecutable().value());
}

struct ChannelFixture {
    ChannelFixture() {
        UnixListener listener;
        auto bound = UnixListener::bind(socketPath, listener);
        EXPECT_TRUE(bound.ok()) << bound.description();
        server.emplace(executor, std::move(listener), ourPolicy(),
                       [this](const AppRequest& request, InstanceServer::Reply reply) {
                           requests.push_back(request);
                           if (request.kind == AppRequest::Kind::pin && request.paths.empty()) {
                               reply("No files were provided.");
                           } else {
                               reply(std::nullopt);
                           }
                       });
    }

    // Forwards on a thread while the test drains the main queue.
    ForwardResult forward(const AppRequest& request, const PeerPolicy& policy = ourPolicy()) {
        std::optional<ForwardResult> result;
        std::thread client(
            [&] { result = forwardToRunningInstance(socketPath, request, policy, 10s); });
        executor.runUntil([&] { return result.has_value(); }, 15s);
        client.join();
        return *result;
    }

    test::TempDir dir;
    std::string socketPath = dir / "app.sock";
    ManualClock clock;
    ManualExecutor executor{clock};
    std::vector<AppRequest> requests;
    std::optional<InstanceServer> server;
};

TEST(InstanceChannel, RequestsReachTheInstanceAndErrorsComeBack) {
    ChannelFixture f;
    auto answered = ForwardResult::Outcome::answered;

    auto reopen = f.forward({AppRequest::Kind::launch, {}});
    EXPECT_EQ(reopen.outcome, answered);
    EXPECT_FALSE(reopen.error);

    AppRequest pin{AppRequest::Kind::pin, {"/Volumes/NimbrelDrive/a b", "file:///x"}};
    auto pinned = f.forward(pin);
    EXPECT_EQ(pinned.outcome, answered);
    EXPECT_FALSE(pinned.error);

    auto empty = f.forward({AppRequest::Kind::pin, {}});
    EXPECT_EQ(empty.outcome, answered);
    EXPECT_EQ(empty.error, "No files were provided.");

    ASSERT_EQ(f.requests.size(), 3u);
    EXPECT_EQ(f.requests[1], pin);
    EXPECT_EQ(test::fileMode(f.socketPath) & 0777, 0600u);
}

TEST(InstanceChannel, NoListenerMeansNoInstance) {
    test::TempDir dir;
    auto result = forwardToRunningInstance(dir / "app.sock", {}, ourPolicy(), 2s);
    EXPECT_EQ(result.outcome, ForwardResult::Outcome::noInstance);
}

TEST(InstanceChannel, BothEndsRefuseAnotherProgram) {
    ChannelFixture f;
    // The client expects another program behind the socket: it hands nothing over.
    auto result = f.forward({AppRequest::Kind::launch, {}}, PeerPolicy(::getuid(), "/bin/true"));
    EXPECT_EQ(result.outcome, ForwardResult::Outcome::failed);

    // A server that expects another program answers nothing.
    test::TempDir dir;
    UnixListener listener;
    ASSERT_TRUE(UnixListener::bind(dir / "app.sock", listener).ok());
    std::vector<AppRequest> seen;
    InstanceServer strict(f.executor, std::move(listener), PeerPolicy(::getuid(), "/bin/true"),
                          [&](const AppRequest& r, InstanceServer::Reply reply) {
                              seen.push_back(r);
                              reply(std::nullopt);
                          });
    auto refused = forwardToRunningInstance(dir / "app.sock", {}, ourPolicy(), 5s);
    f.executor.runUntilIdle();
    EXPECT_EQ(refused.outcome, ForwardResult::Outcome::failed);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(f.requests.size(), 0u);
}

}  // namespace
}  // namespace nimbrel
