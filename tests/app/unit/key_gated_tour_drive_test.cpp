#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "app/tour/coordinator_tour_drive.hpp"
#include "platform/clock.hpp"
#include "platform/main_executor.hpp"
#include "tests/app/unit/tour_test_fakes.hpp"
#include "tests/mount/mount_test_support.hpp"

namespace nimbrel {
namespace {

// The tour opens the drive only with the keys saved; either way its step goes on.
TEST(KeyGatedTourDrive, OpensOnlyWithSavedKeysAndAlwaysCompletes) {
    struct Case {
        const char* name;
        bool saved;
        bool throws;
        int opens;
    };
    const Case cases[] = {
        {"keys saved", true, false, 1},
        {"keys missing", false, false, 0},
        {"keyring failing", false, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        ManualExecutor executor(clock);
        tourtest::FakeDrive inner;
        inner.url = "/home/u/Volumes/127.0.0.1";
        std::atomic<int> asked{0};
        KeyGatedTourDrive drive(executor, inner, [&] {
            ++asked;
            if (c.throws) throw std::runtime_error("keyring gone");
            return c.saved;
        });
        int completions = 0;
        drive.openDrive([&] { ++completions; });
        // Asked off the main queue: nothing happens until the answer comes back there.
        EXPECT_EQ(completions, 0);
        ASSERT_TRUE(test::settleWorkers(executor));
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(inner.opens, c.opens);
        EXPECT_EQ(completions, 1);
        EXPECT_EQ(drive.mountedURL(), inner.url);
    }
}

}  // namespace
}  // namespace nimbrel
