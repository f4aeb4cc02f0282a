/*
 * Drives the helper's idle exit and its job table with a hand-set clock, so hours pass without
 * waiting. Each idle test moves the clock and asks the agent for one tick, and the answer depends
 * on the time since the last activity and on jobs or requests still open. An exit is only counted,
 * so the test process survives it. The last test uses a job table alone to check cancelling.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "core/mount_log.hpp"
#include "helper/helper_agent.hpp"
#include "tests/support/test_support.hpp"

namespace nimbrel {
namespace {

using std::chrono::seconds;

// The agent without a socket: only its job table and idle check are exercised.
struct IdleAgent {
    // The clock and counter are declared before the agent because its options point at both; in
    // this order they are built first and destroyed last.
    ManualClock clock{seconds(1000)};
    int exits = 0;
    HelperAgent agent{UnixListener{}, [this] {
                          HelperAgentOptions options;
                          options.clock = &clock;
                          options.exitProcess = [this] {
                              MountLog::flush();
                              ++exits;
                          };
                          return options;
                      }()};

    // Advances to `at` seconds after start and runs one tick; true when it exited.
    bool tickAt(int at) {
        clock.set(seconds(1000 + at));
        return agent.exitIfIdle();
    }
};

TEST(IdleExitTest, ExitsAtTheFirstTickMoreThanSixHundredSecondsAfterTheLastActivity) {
    // Marked before the agent exists, so only lines logged from here on are counted.
    std::size_t mark = test::mountLogLines().size();
    IdleAgent idle;
    for (int at = 60; at <= 600; at += 60) EXPECT_FALSE(idle.tickAt(at)) << at;
    EXPECT_EQ(idle.exits, 0);
    EXPECT_TRUE(idle.tickAt(660));
    EXPECT_EQ(idle.exits, 1);
    EXPECT_EQ(test::mountLogLinesSince(mark).size(), 1u);
    EXPECT_TRUE(test::mountLogLinesSince(mark).back().ends_with(" helper: idle; exiting"));
}

TEST(IdleExitTest, AJobKeepsTheHelperAliveUntilSixHundredSecondsAfterItsEnd) {
    IdleAgent idle;
    std::stop_source stop;
    ASSERT_TRUE(idle.agent.jobs().reserve("long-pin", stop));  // reserved: no thread yet
    EXPECT_FALSE(idle.tickAt(5 * 3600));
    EXPECT_FALSE(idle.tickAt(10 * 3600));
    idle.agent.jobs().finish("long-pin");
    // The count starts at the job's end, 36000: at 36600 exactly 600 seconds have passed, which is
    // not yet more than 600.
    EXPECT_FALSE(idle.tickAt(10 * 3600 + 600));
    EXPECT_TRUE(idle.tickAt(10 * 3600 + 601));
}

TEST(IdleExitTest, ARequestBeingHandledKeepsTheHelperAlive) {
    IdleAgent idle;
    {
        JobTable::RequestScope handling(idle.agent.jobs());
        EXPECT_FALSE(idle.tickAt(3600));
    }
    // Only 60 seconds after the scope closed, yet it exits: unlike a job's end, the end of a
    // request doesn't restart the 600 seconds.
    EXPECT_TRUE(idle.tickAt(3660));
}

TEST(IdleExitTest, ADuplicateRequestStillCountsAsActivity) {
    IdleAgent idle;
    auto& jobs = idle.agent.jobs();
    ASSERT_TRUE(jobs.reserve("a", {}));
    idle.clock.set(seconds(1000 + 500));
    // Refused because "a" is still reserved, but the activity time moves to 1000 + 500 all the
    // same.
    EXPECT_FALSE(jobs.reserve("a", {}));
    EXPECT_EQ(jobs.lastActivity(), seconds(1500));
    jobs.finish("a");
    ASSERT_TRUE(jobs.reserve("a", {})) << "an id is free again once its job has ended";
}

TEST(JobTableTest, ACancelBeforeTheJobStartsIsNotLost) {
    ManualClock clock;
    JobTable jobs(clock);
    EXPECT_FALSE(jobs.cancelJob("never-ran"));
    std::stop_source stop;
    ASSERT_TRUE(jobs.reserve("pin-1", stop));
    EXPECT_TRUE(jobs.cancelJob("pin-1"));
    EXPECT_TRUE(stop.stop_requested());
    EXPECT_EQ(jobs.size(), 1u) << "the entry stays until the job ends";
    EXPECT_TRUE(jobs.cancelJob("pin-1"));
    jobs.finish("pin-1");
    EXPECT_FALSE(jobs.cancelJob("pin-1"));
}

}  // namespace
}  // namespace nimbrel
