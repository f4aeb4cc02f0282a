#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "core/mount_log.hpp"
#include "helper/helper_agent.hpp"
#include "tests/fixtures/helper/unanswering_drive.hpp"
#include "tests/support/test_support.hpp"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A warmup's path is resolved on disk. On a drive that has stopped answering that never ends:
// the connection must still be read, a cancel must end the wait, the request must be refused
// after the drive probe's 5 s, and the helper must still be able to go idle.
TEST(UnansweringDriveTest, AWarmupOnAHungDriveIsCancellableAndRefusedAfterFiveSeconds) {
    NB_REQUIRE_REALMOUNT();
    test::TempDir runtime;
    test::TempDir scripts;
    test::writeScript(scripts / "drive-pin.sh", "#!/bin/bash\ntouch \"$0.ran\"\n");
    const std::string socketPath = runtime / "nimbrel-storage/helper.sock";
    UnixListener listener;
    ASSERT_TRUE(UnixListener::bind(socketPath, listener).ok());

    ManualClock clock;
    std::atomic<int> exits = 0;
    HelperAgentOptions options;
    options.clock = &clock;
    options.peerPolicy = PeerPolicy(::getuid(), ownExecutable().value_or(""));
    options.scriptsDirectory = scripts.path();
    options.exitProcess = [&] { ++exits; };
    HelperAgent agent(std::move(listener), options);
    agent.start();
    // After the agent: it goes first and frees whatever still waits in it.
    fs::create_directories(NB_TEST_VOLUMES "/NimbrelDrive");
    test::UnansweringDrive drive(NB_TEST_VOLUMES "/NimbrelDrive");
    ASSERT_TRUE(drive.mounted());
    std::size_t mark = test::mountLogLines().size();

    UnixSocket client;
    auto within = [](Clock::Duration d) {
        return IoLimit{{}, std::chrono::steady_clock::now() + d};
    };
    ASSERT_TRUE(UnixSocket::connect(socketPath, within(30s), client).ok());
    auto pin = [&](const std::string& id, const std::string& path) {
        client.writeFrame(helper_frame::run,
                          encodeHelperRequest({id, HelperCommand::pin, {}, path, 2, {}}),
                          within(30s));
    };
    // The next frame as its type and payload, or "-" when none came within `limit`.
    auto next = [&](Clock::Duration limit) {
        Frame frame;
        if (!client.readFrame(frame, within(limit)).ok()) return std::string("-");
        return std::string(1, frame.type) + frame.payload;
    };
    const std::string noAnswer =
        helper_frame::reply +
        encodeHelperResponse(
            {64, "the helper rejected warmup.pin: the drive did not answer within 5 s"});

    // A cancel on the same connection is read while the lookup hangs, and ends the wait.
    pin("P-1", NB_TEST_VOLUMES "/NimbrelDrive/Projects/site");
    ASSERT_TRUE(test::waitUntil([&] { return drive.waitingLookups() == 1; }, 30s));
    client.writeFrame(helper_frame::cancel, "P-1", within(30s));
    EXPECT_EQ(next(30s), std::string(1, helper_frame::cancelReply) + "1");
    // The cancelled reply, not the refusal the 5 s would have brought.
    EXPECT_EQ(next(30s),
              helper_frame::reply + encodeHelperResponse({std::nullopt, "\n(bash cancelled)"}));

    // Left unanswered, the request is refused after 5 s.
    auto start = std::chrono::steady_clock::now();
    pin("P-2", NB_TEST_VOLUMES "/NimbrelDrive/Archive/site");
    EXPECT_EQ(next(30s), noAnswer);
    EXPECT_GT(test::secondsSince(start), 4.5);
    EXPECT_LT(test::secondsSince(start), 25.0);

    // Asked again while that lookup is still stuck: refused at once, before a lookup of its own
    // could have run out its 5 s, without another thread piling up behind it.
    start = std::chrono::steady_clock::now();
    pin("P-3", NB_TEST_VOLUMES "/NimbrelDrive/Archive/site");
    EXPECT_EQ(next(30s), noAnswer);
    EXPECT_LT(test::secondsSince(start), 4.5);

    // Nothing ran, no id is held, and the helper goes idle as usual.
    EXPECT_FALSE(fs::exists(scripts / "drive-pin.sh.ran"));
    EXPECT_EQ(agent.jobs().size(), 0u);
    client.close();
    clock.advance(600s);
    // A tick at a time: the threads that answered may still be on their way out.
    EXPECT_TRUE(test::waitUntil(
        [&] {
            clock.advance(60s);
            return exits.load() > 0;
        },
        5s));
    EXPECT_EQ(test::mountLogMessagesSince(mark),
              (std::vector<std::string>{
                  "helper: cancel id=P-1",
                  "helper: rejected warmup.pin: the drive did not answer within 5 s",
                  "helper: rejected warmup.pin: the drive did not answer within 5 s",
                  "helper: idle; exiting",
              }));
}

}  // namespace
}  // namespace nimbrel
