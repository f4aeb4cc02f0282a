#include "core/file_probe.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/support/test_support.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using Outcome = FileProbe::Outcome;
using test::secondsSince;

TEST(FileProbe, AnswersFromTheRealFileSystem) {
    test::TempDir dir;
    ASSERT_EQ(::symlink((dir / "gone").c_str(), (dir / "dangling").c_str()), 0);
    test::writeFile(dir / "file", "x");
    struct Case {
        std::string what;
        std::string path;
        Outcome outcome;
    };
    const std::vector<Case> cases = {
        {"existing folder", dir.path(), Outcome::ok()},
        {"existing file", dir / "file", Outcome::ok()},
        {"missing path", dir / "missing", Outcome::failed(ENOENT)},
        {"dangling symlink: lstat passes, statfs fails", dir / "dangling", Outcome::failed(ENOENT)},
        {"below a file", dir / "file/below", Outcome::failed(ENOTDIR)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto start = std::chrono::steady_clock::now();
        // An answer ends the wait: the limit is never sat out.
        EXPECT_EQ(FileProbe::stat(c.path, 60s), c.outcome);
        EXPECT_LT(secondsSince(start), 30.0);
    }
}

// A file system that stops answering: lstat of the one hanging path blocks until released.
struct Hang {
    static inline std::mutex mutex;
    static inline std::condition_variable changed;
    static inline std::string path;
    static inline bool released = false;
    static inline int entered = 0;
    static inline std::string threadName;

    static int lstat(const char* p, struct ::stat* st) {
        if (p == path) {
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            std::unique_lock lock(mutex);
            threadName = name;
            ++entered;
            changed.notify_all();
            changed.wait(lock, [] { return released; });
        }
        return ::lstat(p, st);
    }
    static void release() {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
    }
};

class FileProbeHangTest : public ::testing::Test {
protected:
    test::TempDir dir;
    void SetUp() override {
        Hang::path = dir.path();
        Hang::released = false;
        Hang::entered = 0;
        detail::setProbeCalls(&Hang::lstat, &::statfs);
    }
    void TearDown() override {
        Hang::release();
        // Let the stuck thread finish before the real calls come back.
        test::waitUntil([&] { return FileProbe::stat(dir.path(), 1s) != Outcome::timedOut(); });
        detail::resetProbeCalls();
    }
};

TEST_F(FileProbeHangTest, HangingCallTimesOutAndHoldsItsPathUntilItReturns) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(FileProbe::stat(dir.path(), 700ms), Outcome::timedOut());
    auto elapsed = secondsSince(start);
    EXPECT_GE(elapsed, 0.7);
    EXPECT_LT(elapsed, 20.0);
    {
        std::lock_guard lock(Hang::mutex);
        EXPECT_EQ(Hang::threadName, "NimbrelProbe");
    }

    // The first call is still stuck: a second probe of the same path returns at once, without
    // starting another thread; other paths are probed normally meanwhile.
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(FileProbe::stat(dir.path(), 60s), Outcome::timedOut());
    EXPECT_LT(secondsSince(start), 30.0);
    EXPECT_EQ(FileProbe::stat(dir / "other", 5s), Outcome::failed(ENOENT));
    {
        std::lock_guard lock(Hang::mutex);
        EXPECT_EQ(Hang::entered, 1);
    }

    // Once the call comes back, the path is probed normally again.
    Hang::release();
    EXPECT_TRUE(test::waitUntil([&] { return FileProbe::stat(dir.path(), 1s) == Outcome::ok(); }));
}

}  // namespace
}  // namespace nimbrel
