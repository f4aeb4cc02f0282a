/*
 * Tests the helper at three levels: the service that runs scripts for encoded requests, the check
 * of warmup paths, and the agent that serves clients on a Unix socket. Requests and replies are
 * compared in their encoded or decoded form, and small shell scripts in a temporary folder stand
 * in for the real ones. The mount log is shared by the tests, so each one notes the log's length
 * first and looks only at later lines. A manual clock and a thread starter that can be told to
 * fail replace waiting and real shortages.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <system_error>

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
    // Moves the clock to 150 s, so that a request counted as activity would show; the last
    // activity must still be the 100 s at which the table was made.
    clock.advance(50s);
    std::size_t mark = test::mountLogLines().size();

    OnceSlot<std::string> reply;
    service->run(encodeHelperRequest({"S-1", HelperCommand::status, {}, {}, {}, {}}),
                 [&](const std::string& data) { reply.set(data); });
    // Gives an empty result if no reply arrives in time, so a service that never answers fails the
    // test and doesn't hang it.
    auto data = reply.waitFor(30s);
    ASSERT_TRUE(data);
    const std::string script = scripts / "drive-mount-fskit.sh";
    // The missing status tells the caller that no script ran, as opposed to a script that ran and
    // failed.
    EXPECT_EQ(decodeHelperResponse(*data),
              (HelperResponse{std::nullopt,
                              script + " is missing; the helper runs the repo's scripts."}));
    EXPECT_EQ(test::mountLogMessagesSince(mark),
              (std::vector<std::string>{"helper: " + script + " is missing"}));
    EXPECT_EQ(jobs.size(), 0u);
    EXPECT_EQ(jobs.lastActivity(), 100s);
}

// Fails while `failing` holds, as std::thread does when the process is out of threads.
ThreadStarter starterFailingWhile(std::shared_ptr<std::atomic<bool>> failing) {
    // The starter shares ownership of the flag and reads it at each call, so a test can switch
    // failure on and off after the starter has been handed over.
    return [failing](std::function<void(std::stop_token)> body) {
        if (failing->load())
            throw std::system_error(
                std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::jthread(std::move(body));
    };
}

TEST(HelperServiceTest, AJobThatCannotGetAThreadIsAnsweredAndItsIdReleased) {
    test::TempDir scripts;
    // The script prints its first argument, so the output shows which command the service passed
    // on.
    test::writeScript(scripts / "drive-mount-fskit.sh", "#!/bin/bash\necho \"$1 ran\"\n");
    test::writeScript(scripts / "drive-pin.sh", "#!/bin/bash\necho \"$1 ran\"\n");
    auto failing = std::make_shared<std::atomic<bool>>(true);
    JobTable jobs(Clock::system(), starterFailingWhile(failing));
    // No mount here: the drive folder stands for one.
    fs::create_directories(NB_TEST_VOLUMES "/NimbrelDrive/Projects");
    // The last argument answers for each folder that it is mounted; without it the pin request
    // would depend on a real mount.
    auto service = std::make_shared<HelperService>(jobs, scripts.path(), Environment{},
                                                   [](const std::string&) { return true; });
    // Sends one request and waits for the decoded reply, so the rows below can compare whole
    // responses.
    auto run = [&](const HelperRequest& request) {
        OnceSlot<std::string> reply;
        service->run(encodeHelperRequest(request),
                     [&](const std::string& data) { reply.set(data); });
        return decodeHelperResponse(reply.waitFor(10s).value_or("")).value_or(HelperResponse{});
    };
    struct Row {
        HelperRequest request;
        std::string ran;  // the script's output once it can start
    };
    const Row rows[] = {
        {{"S-1", HelperCommand::status, {}, {}, {}, {}}, "status ran\n"},
        {{"P-1", HelperCommand::pin, {}, NB_TEST_VOLUMES "/NimbrelDrive/Projects/site", 2, {}},
         "pin ran\n"},
    };
    // Each row runs twice with the same ID, first with no thread to be had and then with one. If
    // the failed start left its ID in the job table, the second run would meet a job that isn't
    // there.
    for (const auto& [request, ran] : rows) {
        const std::string cmd(rawValue(request.command));
        SCOPED_TRACE(cmd);
        failing->store(true);
        std::size_t mark = test::mountLogLines().size();
        EXPECT_EQ(run(request),
                  (HelperResponse{std::nullopt, "the helper couldn't start " + cmd +
                                                    ": Resource temporarily unavailable"}));
        EXPECT_EQ(jobs.size(), 0u);
        auto log = test::mountLogMessagesSince(mark);
        // Guards back() below, which must not be called on an empty list. Only the last line is
        // compared, so lines logged before the failure don't matter.
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), "helper: couldn't start " + cmd + " id=" + request.id +
                                  ": Resource temporarily unavailable");

        // Once threads can be had again, the same id runs.
        failing->store(false);
        EXPECT_EQ(run(request), (HelperResponse{0, ran}));
    }
    // A connection closed now has no warmup left to cancel.
    std::size_t mark = test::mountLogLines().size();
    service->connectionClosed();
    EXPECT_TRUE(test::mountLogMessagesSince(mark).empty());
    MountLog::flush();
}

// Every path in the table begins with the mount's own path, so comparing text alone would accept
// them all; what counts is where the path leads once its links are followed. A link that stays
// inside, such as in/x, is accepted and becomes a/x. Parts that don't exist yet are allowed at the
// end, but not when a link before them has already led outside.
TEST(WarmupPathTest, APathThatLeavesTheMountThroughALinkIsRefused) {
    test::TempDir root;
    const std::string mount = root / "drive";
    fs::create_directories(mount + "/a");
    fs::create_directories(root / "elsewhere");
    fs::create_directory_symlink(root / "elsewhere", mount + "/out");
    fs::create_directory_symlink(mount + "/a", mount + "/in");
    // A relative link to the parent: from the mount it leads to the temporary root, so
    // up/elsewhere ends in a folder outside.
    fs::create_directory_symlink("..", mount + "/up");
    // The target doesn't exist, but it would lie outside the mount, so the path is refused even
    // though there is nothing to open.
    fs::create_symlink(root / "nothing", mount + "/dangling");
    // No mount here: the folder stands for one.
    const MountedFolderTest mounted = [](const std::string&) { return true; };
    struct Row {
        std::string path;
        // What the script would get; empty when the path is refused.
        std::string resolved;
    };
    const Row rows[] = {
        {mount, mount},
        {mount + "/a", mount + "/a"},
        {mount + "/a/not-yet/there", mount + "/a/not-yet/there"},
        {mount + "/in/x", mount + "/a/x"},
        {mount + "/out", ""},
        {mount + "/out/new/file", ""},
        {mount + "/up/elsewhere", ""},
        {mount + "/dangling", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        // A refusal comes as an exception and an accepted path as a return value. A row that
        // should be refused but isn't fails the comparison in the try block, since the returned
        // path is not empty.
        try {
            EXPECT_EQ(checkResolvedWarmupPath(row.path, mount, mounted), row.resolved);
        } catch (const HelperRequestError& error) {
            EXPECT_EQ(row.resolved, "");
            EXPECT_EQ(error.description(), "warmup path must be inside " + mount);
        }
    }
    // A plain folder where the drive should be mounted holds no drive.
    EXPECT_THROW(checkResolvedWarmupPath(mount + "/a", mount), HelperRequestError);
}

// Binds the listener before the test body runs, so a client can connect even before an agent
// exists. Each test moves the listener into one agent, after which the fixture's own copy must not
// be used. The temporary folder is declared first and so outlives the listener whose socket lies
// in it.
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
    // Replaces the real exit, which would end the whole test program.
    options.exitProcess = [] {};
    {
        HelperAgent agent(std::move(listener), options);
        agent.start();
        UnixSocket client;
        // The deadline is a fixed point in time, so connecting, writing and reading share the ten
        // seconds.
        const IoLimit limit{{}, std::chrono::steady_clock::now() + 10s};
        ASSERT_TRUE(UnixSocket::connect(path, limit, client).ok());
        // The result is not checked, because the helper may close the connection before the frame
        // is written; the read below is what decides.
        client.writeFrame(helper_frame::run,
                          encodeHelperRequest({"S-1", HelperCommand::status, {}, {}, {}, {}}),
                          limit);
        Frame frame;
        EXPECT_EQ(client.readFrame(frame, limit).status, IoStatus::closed);
        EXPECT_EQ(agent.jobs().size(), 0u);
    }
    // Compared after the agent is gone, when it can add no more lines. The refusal is announced
    // once, before the start line, and not again for the connection made above.
    EXPECT_EQ(test::mountLogMessagesSince(mark),
              (std::vector<std::string>{
                  "helper: connections are refused because the helper's own executable can't "
                  "be resolved",
                  "helper: started (pid " + std::to_string(::getpid()) + ")"}));
}

TEST_F(AgentOnSocket, AConnectionThatCannotGetAThreadIsClosedAndTheHelperServesOn) {
    test::TempDir scripts;
    test::writeScript(scripts / "drive-mount-fskit.sh", "#!/bin/bash\necho \"$1 ran\"\n");
    // Starts out working, so the agent can start normally and only a later connection meets the
    // failure.
    auto failing = std::make_shared<std::atomic<bool>>(false);
    HelperAgentOptions options;
    // The client is this same test process, so its own user and executable are what the policy has
    // to accept.
    options.peerPolicy = PeerPolicy(::getuid(), ownExecutable().value_or(""));
    options.scriptsDirectory = scripts.path();
    options.exitProcess = [] {};
    options.startThread = starterFailingWhile(failing);
    HelperAgent agent(std::move(listener), options);
    agent.start();

    // Makes one connection and sums up what became of it in a string. Each way of failing has its
    // own text, so a closed connection can't be mistaken for a timeout or a failed connect.
    auto status = [&](const std::string& id) {
        UnixSocket client;
        const IoLimit limit{{}, std::chrono::steady_clock::now() + 10s};
        if (!UnixSocket::connect(path, limit, client).ok()) return std::string("no connection");
        client.writeFrame(helper_frame::run,
                          encodeHelperRequest({id, HelperCommand::status, {}, {}, {}, {}}), limit);
        Frame frame;
        auto read = client.readFrame(frame, limit);
        // Tested before ok(), because a close is the outcome the first call expects and must not
        // be reported as a missing answer.
        if (read.status == IoStatus::closed) return std::string("closed");
        return read.ok() ? frame.payload : std::string("no answer");
    };

    failing->store(true);
    std::size_t mark = test::mountLogLines().size();
    EXPECT_EQ(status("S-1"), "closed");
    EXPECT_EQ(test::mountLogMessagesSince(mark),
              (std::vector<std::string>{
                  "helper: couldn't start a thread for a connection: Resource temporarily "
                  "unavailable"}));
    failing->store(false);
    // A full answer from the script shows that the failed connection did not stop the agent from
    // accepting others.
    EXPECT_EQ(status("S-2"), encodeHelperResponse({0, "status ran\n"}));
    MountLog::flush();
}

TEST_F(AgentOnSocket, AConnectionWaitingToBeAcceptedHoldsOffTheIdleExit) {
    // Declared before the agent, which keeps a pointer to it through the options, so it is
    // destroyed after the agent.
    ManualClock clock;
    int exits = 0;
    HelperAgentOptions options;
    options.clock = &clock;
    options.exitProcess = [&] { ++exits; };
    // The agent is never started, so nothing accepts the client and its connection stays in the
    // listener's queue.
    HelperAgent agent(std::move(listener), options);
    UnixSocket client;
    ASSERT_TRUE(UnixSocket::connect(path, {}, client).ok());
    clock.advance(3600s);
    // An hour has passed on the clock with no job, so the waiting connection is what keeps the
    // helper running. Exiting now would drop a client that has already connected.
    EXPECT_FALSE(agent.exitIfIdle());
    EXPECT_EQ(exits, 0);
}

}  // namespace
}  // namespace nimbrel
