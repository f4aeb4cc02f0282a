#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <optional>

#include "core/mount_log.hpp"
#include "helper/helper_agent.hpp"
#include "helper/helper_service.hpp"
#include "helper/request_validation.hpp"
#include "platform/once_slot.hpp"
#include "tests/support/test_support.hpp"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(HelperServiceTest, AMissingScriptIsAnsweredWithoutStatusAndLeavesNoTrace) {
    test::TempDir scripts;
    ManualClock clock(100s);
    JobTable jobs(clock);
    auto service = std::make_shared<HelperService>(jobs, scripts.path(), Environment{});
    clock.advance(50s);
    std::size_t mark = test::mountLogLines().size();

    OnceSlot<std::string> reply;
    service->run(encodeHelperRequest({"S-1", HelperCommand::status, {}, {}, {}, {}}),
                 [&](const std::string& data) { reply.set(data); });
    auto data = reply.waitFor(5s);
    ASSERT_TRUE(data);
    const std::string script = scripts / "drive-mount-fskit.sh";
    EXPECT_EQ(decodeHelperResponse(*data),
              (HelperResponse{std::nullopt,
                              script + " is missing; the helper runs the repo's scripts."}));
    EXPECT_EQ(test::mountLogMessagesSince(mark),
              (std::vector<std::string>{"helper: " + script + " is missing"}));
    EXPECT_EQ(jobs.size(), 0u);
    EXPECT_EQ(jobs.lastActivity(), 100s);
}

TEST(WarmupPathTest, APathThatLeavesTheMountThroughALinkIsRefused) {
    test::TempDir root;
    const std::string mount = root / "drive";
    fs::create_directories(mount + "/a");
    fs::create_directories(root / "elsewhere");
    fs::create_directory_symlink(root / "elsewhere", mount + "/out");
    fs::create_directory_symlink(mount + "/a", mount + "/in");
    fs::create_directory_symlink("..", mount + "/up");
    fs::create_symlink(root / "nothing", mount + "/dangling");
    struct Row {
        std::string path;
        bool inside;
    };
    const Row rows[] = {
        {mount, true},
        {mount + "/a", true},
        {mount + "/a/not-yet/there", true},
        {mount + "/in/x", true},
        {mount + "/out", false},
        {mount + "/out/new/file", false},
        {mount + "/up/elsewhere", false},
        {mount + "/dangling", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        try {
            checkResolvedWarmupPath(row.path, mount);
            EXPECT_TRUE(row.inside);
        } catch (const HelperRequestError& error) {
            EXPECT_FALSE(row.inside);
            EXPECT_EQ(error.description(), "warmup path must be inside " + mount);
        }
    }
}

class AgentOnSocket : public ::testing::Test {
protected:
    AgentOnSocket() {
        path = runtime / "nimbrel-storage/helper.sock";
        EXPECT_TRUE(UnixListener::bind(path, listener).ok());
    }
    test::TempDir runtime;
    std::string path;
    UnixListener listener;
};

TEST_F(AgentOnSocket, WithoutItsOwnExecutableTheHelperRefusesEveryConnection) {
    std::size_t mark = test::mountLogLines().size();
    HelperAgentOptions options;
    options.peerPolicy = std::nullopt;
    options.exitProcess = [] {};
    {
        HelperAgent agent(std::move(listener), options);
        agent.start();
        UnixSocket client;
        const IoLimit limit{{}, std::chrono::steady_clock::now() + 10s};
        ASSERT_TRUE(UnixSocket::connect(path, limit, client).ok());
        client.writeFrame(helper_frame::run,
                          encodeHelperRequest({"S-1", HelperCommand::status, {}, {}, {}, {}}),
                          limit);
        Frame frame;
        EXPECT_EQ(client.readFrame(frame, limit).status, IoStatus::closed);
        EXPECT_EQ(agent.jobs().size(), 0u);
    }
    EXPECT_EQ(test::mountLogMessagesSince(mark),
              (std::vector<std::string>{
                  "helper: connections are refused because the helper's own executable can't "
                  "be resolved",
                  "helper: started (pid " + std::to_string(::getpid()) + ")"}));
}

TEST_F(AgentOnSocket, AConnectionWaitingToBeAcceptedHoldsOffTheIdleExit) {
    ManualClock clock;
    int exits = 0;
    HelperAgentOptions options;
    options.clock = &clock;
    options.exitProcess = [&] { ++exits; };
    HelperAgent agent(std::move(listener), options);
    UnixSocket client;
    ASSERT_TRUE(UnixSocket::connect(path, {}, client).ok());
    clock.advance(3600s);
    EXPECT_FALSE(agent.exitIfIdle());
    EXPECT_EQ(exits, 0);
}

}  // namespace
}  // namespace nimbrel
