#include "mount/worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "core/drive_mounter.hpp"
#include "platform/clock.hpp"
#include "platform/main_executor.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

TEST(RunOnWorkerTest, DeliversOnTheMainQueueAndDropsCancelledWork) {
    ManualClock clock;
    ManualExecutor executor{clock};

    std::optional<std::thread::id> ranOn;
    std::string value;
    std::string error;
    auto valueWork = runOnWorker(
        executor, [](std::stop_token) { return std::string("mounted"); },
        [&](WorkResult<std::string> r) {
            ranOn = std::this_thread::get_id();
            value = r.value();
        });
    auto failingWork = runOnWorker(
        executor,
        [](std::stop_token) -> int { throw DriveMountError::mountFailed("juicefs exited"); },
        [&](WorkResult<int> r) {
            try {
                r.value();
            } catch (const DriveMountError& e) {
                error = e.detail();
            }
        });

    std::atomic<bool> sawStop = false;
    bool cancelledDelivered = false;
    auto cancelled = runOnWorker(
        executor,
        [&](std::stop_token stop) {
            sawStop = clock.sleepUntil(Clock::TimePoint::max(), stop) == false;
        },
        [&](WorkResult<void>) { cancelledDelivered = true; });
    EXPECT_TRUE(cancelled.pending());
    cancelled.cancel();
    EXPECT_FALSE(cancelled.pending());

    ASSERT_TRUE(waitForWorkers(10s));
    executor.runUntilIdle();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(value, "mounted");
    EXPECT_EQ(error, "juicefs exited");
    EXPECT_FALSE(valueWork.pending());
    EXPECT_TRUE(sawStop);
    EXPECT_FALSE(cancelledDelivered);
}

}  // namespace
}  // namespace nimbrel
