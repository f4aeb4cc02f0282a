/*
 * Drives a MountWatchdog through whole schedules on a manual clock, with a mounter that plays back
 * scripted probe and recovery results. Time passes one second at a time, and the queue and workers
 * are settled after each, so probe times can be compared exactly. The tests then look at three
 * traces: the mounter's recorded calls, the health changes reported through the callback, and the
 * lines added to the mount log. The mounter is called from workers while the test reads it, so its
 * changing state is behind a mutex.
 */
#include "mount/mount_watchdog.hpp"
#include "tests/mount/mount_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/drive_mounter.hpp"
#include "mount/worker.hpp"
#include "platform/clock.hpp"
#include "platform/main_executor.hpp"
#include "tests/support/test_support.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

const std::string kMountPoint = NB_TEST_VOLUMES "/NimbrelDrive";
const auto noDaemon = MountProbeResult::noDaemon();
const auto healthy = MountProbeResult::healthy();

// A JuiceFS-like mounter whose probes and recoveries follow a script and return at once, so that
// the watchdog's timing depends only on the manual clock. One call can be held until it is
// stopped, to stand for a probe or remount still running when the watchdog stops.
class ScriptedMounter final : public WatchableMounter {
public:
    using Recovery = std::function<std::string()>;

    // `healsForever`: stands for the WebDAV drive, which the watchdog never gives up on.
    explicit ScriptedMounter(ManualClock& clock, bool healsForever = false)
        : clock_(clock), healsForever_(healsForever) {}

    // Probe results in order; healthy once they run out.
    void scriptProbes(std::vector<MountProbeResult> results) {
        std::lock_guard lock(mutex_);
        probes_.assign(results.begin(), results.end());
    }
    // Recovery outcomes in order; a remount at the mount point once they run out.
    void scriptRecoveries(std::vector<Recovery> outcomes) {
        std::lock_guard lock(mutex_);
        recoveries_.assign(outcomes.begin(), outcomes.end());
    }
    // Holds the next probe, or the next recovery, until its stop is requested.
    void holdNextProbe() {
        std::lock_guard lock(mutex_);
        holdProbe_ = true;
    }
    void holdNextRecovery() {
        std::lock_guard lock(mutex_);
        holdRecovery_ = true;
    }

    // Returns a copy made under the lock, because a worker may add to the list while the test
    // reads.
    std::vector<Clock::TimePoint> probeTimes() const {
        std::lock_guard lock(mutex_);
        return probeTimes_;
    }
    std::vector<Clock::Duration> probeTimeouts() const {
        std::lock_guard lock(mutex_);
        return probeTimeouts_;
    }
    // Takes no lock itself: probeTimes() does, and a std::mutex must not be locked twice by one
    // thread.
    std::size_t probeCount() const { return probeTimes().size(); }
    int recoverCount() const {
        std::lock_guard lock(mutex_);
        return recoverCount_;
    }
    // The cause each recovery was asked to cure, in order.
    std::vector<MountProbeResult> recoveredCauses() const {
        std::lock_guard lock(mutex_);
        return causes_;
    }
    // True while a held call is waiting. Tests wait for it, so that stop() surely lands in the
    // middle of that call.
    bool holding() const {
        std::lock_guard lock(mutex_);
        return holding_;
    }
    bool heldCallSawStop() const {
        std::lock_guard lock(mutex_);
        return heldCallSawStop_;
    }

    MountBackend backend() const override {
        return healsForever_ ? MountBackend::webdavBridge : MountBackend::juicefsFSKit;
    }
    bool healsForever() const override { return healsForever_; }
    // The plain mounter calls give fixed answers. A drive that is gone is therefore shown to the
    // watchdog through a notMounted probe result, not through isMounted().
    std::optional<std::string> mountedURL() override { return kMountPoint; }
    bool isMounted() override { return true; }
    std::string mount(std::stop_token) override { return kMountPoint; }
    void unmount(std::stop_token) override {}
    std::optional<std::string> lastError() const override { return std::nullopt; }

    MountProbeResult probe(Clock::Duration timeout, std::stop_token stop) override {
        std::unique_lock lock(mutex_);
        // Noted at the start of the call, so a held probe counts before it has a result.
        probeTimes_.push_back(clock_.now());
        probeTimeouts_.push_back(timeout);
        holdIfAsked(holdProbe_, lock, stop);
        // The script is read after the hold, so a held probe that is stopped still returns a
        // result, which the watchdog has to drop.
        if (probes_.empty()) return healthy;
        auto result = probes_.front();
        probes_.pop_front();
        return result;
    }

    std::string recover(const MountProbeResult& cause, std::stop_token stop) override {
        std::unique_lock lock(mutex_);
        // Counted before the outcome runs, so a recovery that throws counts too.
        ++recoverCount_;
        causes_.push_back(cause);
        holdIfAsked(holdRecovery_, lock, stop);
        if (recoveries_.empty()) return kMountPoint;
        auto outcome = recoveries_.front();
        recoveries_.pop_front();
        // The outcome was copied out of the queue and runs without the lock: one that calls back
        // into this mounter would otherwise lock the mutex twice.
        lock.unlock();
        return outcome();
    }

private:
    // Takes the flag by reference and clears it, so one call is held and later ones run through
    // until the flag is set again. The caller must already hold the lock.
    void holdIfAsked(bool& hold, std::unique_lock<std::mutex>& lock, std::stop_token stop) {
        if (!hold) return;
        hold = false;
        holding_ = true;
        // The condition is false at every wake-up, so a stop request alone ends the wait. The wait
        // gives up the lock meanwhile, which lets the test thread read holding() and the counts.
        released_.wait(lock, stop, [] { return false; });
        heldCallSawStop_ = stop.stop_requested();
        holding_ = false;
    }

    ManualClock& clock_;
    // Const, and so read without the lock by backend() and healsForever().
    const bool healsForever_;
    mutable std::mutex mutex_;
    std::vector<MountProbeResult> causes_;
    std::condition_variable_any released_;
    std::deque<MountProbeResult> probes_;
    std::deque<Recovery> recoveries_;
    std::vector<Clock::TimePoint> probeTimes_;
    std::vector<Clock::Duration> probeTimeouts_;
    int recoverCount_ = 0;
    bool holdProbe_ = false;
    bool holdRecovery_ = false;
    bool holding_ = false;
    bool heldCallSawStop_ = false;
};

// Rethrowing keeps the error's type, so a DriveMountError can be told apart from other exceptions.
// The pointer can be rethrown many times, which lets one value fill several places in a script.
ScriptedMounter::Recovery failsWith(std::exception_ptr error) {
    return [error]() -> std::string { std::rethrow_exception(error); };
}

class MountWatchdogTest : public ::testing::Test {
protected:
    // Runs while the members still exist, so a worker left over from the test is noticed here and
    // not during destruction.
    void TearDown() override { EXPECT_TRUE(settle()) << "a worker did not finish"; }

    // Runs the main queue until no worker is in flight and nothing is left to run.
    bool settle() { return test::settleWorkers(executor); }

    // Moves time on one second at a time, letting each probe and recovery finish at the second
    // it started (every delay of the watchdog is whole seconds).
    void passSeconds(int seconds) {
        for (int i = 0; i < seconds; ++i) {
            executor.advance(1s);
            // ASSERT leaves this helper, not the test: the failure is noted and the test goes on
            // with its own checks.
            ASSERT_TRUE(settle());
        }
    }

    void startAndSettle() {
        watchdog->start();
        ASSERT_TRUE(settle());
    }

    // This test's mount-log messages, without their time stamps.
    std::vector<std::string> log() const { return test::mountLogMessagesSince(logMark); }

    // A fresh mounter and watchdog for the next case, its changes and log lines counted anew.
    // Without `onChange`, each change is recorded in `changes`.
    void renew(MountWatchdog::OnChange onChange = {}, bool healsForever = false) {
        changes.clear();
        // Taken before the new watchdog exists, so the lines of earlier cases stay out of log().
        logMark = test::mountLogLines().size();
        mounter = std::make_shared<ScriptedMounter>(clock, healsForever);
        watchdog = std::make_unique<MountWatchdog>(executor, mounter,
                                                   onChange ? std::move(onChange) : recordChange());
    }

    MountWatchdog::OnChange recordChange() {
        return [this](const MountHealth& h) { changes.push_back(h); };
    }

    // The order of these members matters. The mounter is built from the clock, and the watchdog
    // from the executor and the mounter. Destruction runs backwards, so the watchdog goes before
    // the changes its callback writes to, and before the mounter, executor and clock.
    ManualClock clock;
    ManualExecutor executor{clock};
    std::shared_ptr<ScriptedMounter> mounter = std::make_shared<ScriptedMounter>(clock);
    std::vector<MountHealth> changes;
    std::unique_ptr<MountWatchdog> watchdog =
        std::make_unique<MountWatchdog>(executor, mounter, recordChange());
    std::size_t logMark = test::mountLogLines().size();
};

// Begins the expected log of the tests with a juicefs mounter; a drive that heals forever gets a
// longer line.
const std::string kStartLine = "watchdog: start (juicefsFSKit, every 15 s, stat timeout 5 s)";

TEST_F(MountWatchdogTest, ProbesAtOnceThenEvery15SecondsAndReportsHealthyOnce) {
    watchdog->stop();  // idle: nothing happens
    watchdog->start();
    watchdog->start();  // running: nothing happens
    EXPECT_EQ(mounter->probeCount(), 0u) << "the first probe runs from the queue, not inline";
    ASSERT_TRUE(settle());
    EXPECT_EQ(mounter->probeTimes(), (std::vector<Clock::TimePoint>{0s}));

    passSeconds(14);
    EXPECT_EQ(mounter->probeCount(), 1u);
    // Together with the 14 s above this reaches 45 s, when the fourth probe is due.
    passSeconds(1 + 15 + 15);

    EXPECT_EQ(mounter->probeTimes(), (std::vector<Clock::TimePoint>{0s, 15s, 30s, 45s}));
    EXPECT_EQ(mounter->probeTimeouts(), std::vector<Clock::Duration>(4, 5s));
    // Four healthy probes make one report, since a repeat of the same health is not passed on.
    EXPECT_EQ(changes, std::vector<MountHealth>{MountHealth::healthy()});
    EXPECT_EQ(watchdog->health(), MountHealth::healthy());

    watchdog->stop();
    watchdog->stop();
    // Two more probes, at 60 and 75 s, would fall in this time if stop() left the schedule
    // running.
    passSeconds(30);
    EXPECT_EQ(mounter->probeCount(), 4u);
    EXPECT_FALSE(watchdog->isRunning());
    // The second stop() adds neither a report nor a log line.
    EXPECT_EQ(changes, (std::vector<MountHealth>{MountHealth::healthy(), MountHealth::stopped()}));
    EXPECT_EQ(log(), (std::vector<std::string>{kStartLine, "watchdog: stop"}));
}

TEST_F(MountWatchdogTest, RecoversAFailedProbeAndReprobesAfter3Seconds) {
    // One failure, then the script runs out: the remount at 0 s succeeds and the re-probe at 3 s
    // finds the drive healthy. The usual 15 s count from there, which gives the probe at 18 s.
    mounter->scriptProbes({noDaemon});
    startAndSettle();
    EXPECT_EQ(mounter->recoverCount(), 1);
    EXPECT_EQ(changes, std::vector<MountHealth>{MountHealth::recovering(
                           1, "juicefs daemon not running", MountProbeResult::noDaemon())});

    // Shows that the re-probe is not early: at 2 s there is still the one probe.
    passSeconds(2);
    EXPECT_EQ(mounter->probeCount(), 1u);
    passSeconds(1);
    EXPECT_EQ(changes,
              (std::vector<MountHealth>{MountHealth::recovering(1, "juicefs daemon not running",
                                                                MountProbeResult::noDaemon()),
                                        MountHealth::healthy()}));
    passSeconds(15);
    EXPECT_EQ(mounter->probeTimes(), (std::vector<Clock::TimePoint>{0s, 3s, 18s}));
    EXPECT_EQ(mounter->recoverCount(), 1);
    EXPECT_EQ(log(),
              (std::vector<std::string>{
                  kStartLine,
                  "watchdog: probe failed (juicefs daemon not running); consecutive failures 1",
                  "watchdog: remounted at " NB_TEST_VOLUMES "/NimbrelDrive; re-probing",
                  "watchdog: healthy again after 1 failure(s)",
              }));
}

// The size of probes is also the exact number of probes expected, so a script must not hold
// results that are never reached.
struct GiveUpCase {
    std::string name;
    std::vector<MountProbeResult> probes;
    std::vector<ScriptedMounter::Recovery> recoveries;
    std::string firstReason;       // of the recovering report
    std::vector<std::string> log;  // after the start line
    std::string reason;
};

// A failed re-probe and a failed remount both count as the second consecutive failure, and that
// one ends the watch. In the first case the probe at 0 s times out, the remount works, and the
// probe at 3 s fails with errno 5. In the other two the remount throws, so the watch ends at 0 s
// without another probe. A mount error is quoted by its detail, the other exception by its
// message.
TEST_F(MountWatchdogTest, GivesUpAfterOneRecoveryThatDoesNotHelp) {
    const std::string eio = "stat failed: Input/output error (errno 5)";
    const std::vector<GiveUpCase> cases = {
        {"probe fails again after the remount",
         {MountProbeResult::unresponsive(5.0), MountProbeResult::statFailed(5)},
         {},
         "stat timed out after 5 s",
         {"watchdog: probe failed (stat timed out after 5 s); consecutive failures 1",
          "watchdog: remounted at " NB_TEST_VOLUMES "/NimbrelDrive; re-probing",
          "watchdog: probe failed (" + eio + "); consecutive failures 2",
          "watchdog: giving up: Mount still failing after recovery: " + eio},
         "Mount still failing after recovery: " + eio},
        {"remount fails with a mount error (its detail is quoted)",
         {noDaemon},
         {failsWith(std::make_exception_ptr(
             DriveMountError::mountFailed("juicefs mount exited with status 1")))},
         "juicefs daemon not running",
         {"watchdog: probe failed (juicefs daemon not running); consecutive failures 1",
          "watchdog: remount failed (juicefs mount exited with status 1); consecutive failures 2",
          "watchdog: giving up: Remount failed after juicefs daemon not running: juicefs mount "
          "exited with status 1"},
         "Remount failed after juicefs daemon not running: juicefs mount exited with status 1"},
        {"remount fails with another error",
         {MountProbeResult::statFailed(5)},
         {failsWith(std::make_exception_ptr(std::runtime_error("helper connection lost")))},
         eio,
         {"watchdog: probe failed (" + eio + "); consecutive failures 1",
          "watchdog: remount failed (helper connection lost); consecutive failures 2",
          "watchdog: giving up: Remount failed after " + eio + ": helper connection lost"},
         "Remount failed after " + eio + ": helper connection lost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        renew();
        mounter->scriptProbes(c.probes);
        mounter->scriptRecoveries(c.recoveries);

        startAndSettle();
        // Long enough for the 3 s re-probe and for several 15 s turns that must not come.
        passSeconds(60);

        EXPECT_EQ(mounter->recoverCount(), 1);
        EXPECT_FALSE(watchdog->isRunning());
        EXPECT_EQ(mounter->probeCount(), c.probes.size()) << "no probe after giving up";
        // The recovering report does not depend on how the recovery ends, so it is there even when
        // the remount throws.
        EXPECT_EQ(changes, (std::vector<MountHealth>{
                               MountHealth::recovering(1, c.firstReason, c.probes.front()),
                               MountHealth::repeatedFailure(c.reason)}));
        auto expectedLog = c.log;
        expectedLog.insert(expectedLog.begin(), kStartLine);
        EXPECT_EQ(log(), expectedLog);
    }
}

// The remounts work here, so the limit is on recoveries within ten minutes, not on failures in a
// row: with three already made in that time, a fourth failure ends the watch.
TEST_F(MountWatchdogTest, FlappingGivesUpOnlyWithinTheWindowAndUntilRestart) {
    // Each failure is followed by a remount that the re-probe finds healthy.
    const std::vector<MountProbeResult> threeRecoveries = {noDaemon, healthy,  noDaemon,
                                                           healthy,  noDaemon, healthy};
    struct Case {
        std::string name;
        std::vector<MountProbeResult> probes;
        std::optional<std::size_t> restartAfterProbes;
        int seconds;
        int recoveries;
        MountHealth health;
    };
    // Adds count healthy probes after the three rounds, then the fourth failure. With 37 they run
    // from 54 s to 54 + 36 * 15 = 594 s, and the failure comes at 609 s.
    auto withHealthy = [&](std::size_t count) {
        auto probes = threeRecoveries;
        probes.insert(probes.end(), count, healthy);
        probes.push_back(noDaemon);
        return probes;
    };
    // The second case ends at 609 s, before the re-probe at 612 s, hence its recovering health. In
    // the last case the sixth probe, at 39 s, leads to a restart. The new run probes at once and
    // meets the fourth failure, but earlier recoveries no longer count, so it remounts and is
    // healthy at 42 s.
    const std::vector<Case> cases = {
        // Failures at 0, 18 and 36 s; the fourth at 54 s.
        {"fourth failure within ten minutes", withHealthy(0), std::nullopt, 60, 3,
         MountHealth::repeatedFailure(
             "Mount failed 4 times in 10 min: juicefs daemon not running")},
        // Healthy probes from 39 s every 15 s; the fourth failure at 609 s, when the first
        // recovery (0 s) has left the window.
        {"oldest recovery outside the window", withHealthy(37), std::nullopt, 609, 4,
         MountHealth::recovering(1, "juicefs daemon not running", MountProbeResult::noDaemon())},
        {"restart forgets the recoveries", withHealthy(0), 6, 45, 4, MountHealth::healthy()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clock.set(Clock::TimePoint{0});
        renew();
        mounter->scriptProbes(c.probes);

        startAndSettle();
        bool restarted = false;
        for (int s = 0; s < c.seconds; ++s) {
            passSeconds(1);
            // Checked after each settled second, when the sixth result has been handled and the
            // next probe is not yet due.
            if (c.restartAfterProbes && !restarted &&
                mounter->probeCount() == *c.restartAfterProbes) {
                restarted = true;
                watchdog->stop();
                startAndSettle();
            }
        }
        EXPECT_EQ(mounter->recoverCount(), c.recoveries);
        EXPECT_EQ(watchdog->health(), c.health);
        // Giving up is the one outcome in these cases that ends the watch.
        EXPECT_EQ(watchdog->isRunning(), c.health.kind != MountHealth::Kind::repeatedFailure);
        if (c.health.kind == MountHealth::Kind::repeatedFailure) {
            EXPECT_EQ(log().back(), "watchdog: giving up: " + c.health.reason);
        }
    }
}

TEST_F(MountWatchdogTest, NotMountedStopsTheWatchWithoutRecovery) {
    // The second probe, at 15 s, says the drive is gone. This is not treated as a fault: no
    // remount is tried, and the 60 s after it bring no further probe.
    mounter->scriptProbes({healthy, MountProbeResult::notMounted()});
    startAndSettle();
    passSeconds(15 + 60);

    EXPECT_EQ(mounter->probeCount(), 2u);
    EXPECT_EQ(mounter->recoverCount(), 0);
    EXPECT_FALSE(watchdog->isRunning());
    EXPECT_EQ(changes, (std::vector<MountHealth>{MountHealth::healthy(), MountHealth::stopped()}));
    watchdog->stop();  // idle: no second stop line
    EXPECT_EQ(log(),
              (std::vector<std::string>{
                  kStartLine, "watchdog: juicefsFSKit no longer mounted (ejected?); stopping"}));
}

TEST_F(MountWatchdogTest, StopBeforeTheFirstResultReportsNothingAndDropsTheResult) {
    mounter->holdNextProbe();
    watchdog->start();
    // Settling would wait for the held worker, which ends only by a stop, so the test waits for
    // the hold itself.
    ASSERT_TRUE(executor.runUntil([&] { return mounter->holding(); }, 10s));

    watchdog->stop();
    ASSERT_TRUE(settle());
    EXPECT_TRUE(mounter->heldCallSawStop());
    // No health had been reported yet, so stop() reports nothing either, and the healthy result of
    // the held probe does not appear.
    EXPECT_TRUE(changes.empty());
    EXPECT_EQ(watchdog->health(), MountHealth::stopped());
    EXPECT_EQ(log(), (std::vector<std::string>{kStartLine, "watchdog: stop"}));

    // A new loop is not disturbed by the old one.
    startAndSettle();
    EXPECT_EQ(changes, std::vector<MountHealth>{MountHealth::healthy()});
    // The held probe and the first probe of the new run.
    EXPECT_EQ(mounter->probeCount(), 2u);
}

TEST_F(MountWatchdogTest, StopDuringRecoveryDropsItsOutcome) {
    mounter->scriptProbes({noDaemon});
    mounter->holdNextRecovery();
    watchdog->start();
    ASSERT_TRUE(executor.runUntil([&] { return mounter->holding(); }, 10s));

    watchdog->stop();
    ASSERT_TRUE(settle());
    // Covers both the 3 s re-probe and the next 15 s turn, neither of which may come.
    passSeconds(20);
    EXPECT_TRUE(mounter->heldCallSawStop());
    EXPECT_EQ(mounter->probeCount(), 1u);
    EXPECT_EQ(changes,
              (std::vector<MountHealth>{MountHealth::recovering(1, "juicefs daemon not running",
                                                                MountProbeResult::noDaemon()),
                                        MountHealth::stopped()}));
    // The held recovery returns a mount point after the stop, yet no remounted line is logged.
    EXPECT_EQ(log(),
              (std::vector<std::string>{
                  kStartLine,
                  "watchdog: probe failed (juicefs daemon not running); consecutive failures 1",
                  "watchdog: stop"}));
}

// The coordinator drops its watchdog from inside onChange when it stops or gives up.
TEST_F(MountWatchdogTest, OnChangeMayDestroyTheWatchdog) {
    struct Case {
        std::string name;
        std::vector<MountProbeResult> probes;
        std::vector<ScriptedMounter::Recovery> recoveries;
        MountHealth::Kind last;
    };
    const std::vector<Case> cases = {
        {"not mounted", {healthy, MountProbeResult::notMounted()}, {}, MountHealth::Kind::stopped},
        {"give up",
         {noDaemon},
         {failsWith(std::make_exception_ptr(DriveMountError::mountFailed("no")))},
         MountHealth::Kind::repeatedFailure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The push comes after the reset, so the callback and its captured fixture pointer must
        // stay valid after the watchdog that called it is gone.
        renew([this](const MountHealth& h) {
            if (h.kind == MountHealth::Kind::stopped ||
                h.kind == MountHealth::Kind::repeatedFailure) {
                watchdog.reset();
            }
            changes.push_back(h);
        });
        mounter->scriptProbes(c.probes);
        mounter->scriptRecoveries(c.recoveries);
        startAndSettle();
        // Time runs on without a watchdog: work it left in the queue must not touch the destroyed
        // object.
        passSeconds(30);
        EXPECT_EQ(watchdog, nullptr);
        ASSERT_FALSE(changes.empty());
        EXPECT_EQ(changes.back().kind, c.last);
    }
}

// The WebDAV drive is healed for as long as it is mounted: failures back off (15, 30, 60, then
// 120 s), a held port is asked about every 15 s, nothing that mends by itself (a silent
// bucket, a held port) is "recovered", and the schedule starts over once the drive is healthy.
TEST_F(MountWatchdogTest, NeverGivesUpOnADriveThatHealsForever) {
    const auto bridgeDown = MountProbeResult::bridgeDown(9007);
    const auto bucketSilent = MountProbeResult::bucketSilent(9007, "no answer within 5 s");
    const auto portHeld = MountProbeResult::portHeld(9007, 1001);
    const auto mountDead = MountProbeResult::mountDead();
    const auto notStarted = failsWith(std::make_exception_ptr(
        DriveMountError::mountFailed("The drive's bridge stopped: the bucket refused the keys.")));
    using Times = std::vector<Clock::TimePoint>;
    struct Case {
        std::string name;
        std::vector<MountProbeResult> probes;  // healthy once they run out
        std::vector<ScriptedMounter::Recovery> recoveries;
        int seconds;
        Times probeTimes;
        int recoveryCount;
    };
    // A cure that throws waits out the backoff, so eight failures reach 585 s and the healthy
    // probe comes at 705 s. A cure that returns is checked after 3 s. In the second case the
    // checks at 3 and 21 s fail without a new cure, and the next probes wait 15 and 60 s, hence
    // two recoveries for four failures. With the port held the wait stays at 15 s. In the last
    // case the healthy probe at 105 s brings the wait after the next fault back to 15 s.
    const std::vector<Case> cases = {
        {"the bridge can't be started, again and again",
         std::vector<MountProbeResult>(8, bridgeDown),
         std::vector<ScriptedMounter::Recovery>(8, notStarted), 715,
         Times{0s, 15s, 45s, 105s, 225s, 345s, 465s, 585s, 705s}, 8},
        // Each cure is checked 3 s later; one that doesn't hold waits its turn before the
        // next, and those turns back off too.
        {"the bridge starts, then stops again",
         std::vector<MountProbeResult>(4, bridgeDown),
         {},
         130,
         Times{0s, 3s, 18s, 21s, 81s, 96s, 111s, 126s},
         2},
        // After cures that failed, the one that holds is seen to hold 3 s later, and the probes
        // come every 15 s again: the next fault waits no backoff.
        {"a cure holds after failures, then another fault",
         {bridgeDown, bridgeDown, bridgeDown, healthy, mountDead},
         {notStarted, notStarted},
         85,
         Times{0s, 15s, 45s, 48s, 63s, 66s, 81s},
         4},
        {"the bucket is silent",
         std::vector<MountProbeResult>(4, bucketSilent),
         {},
         240,
         Times{0s, 15s, 45s, 105s, 225s, 240s},
         0},
        {"another account holds the port",
         std::vector<MountProbeResult>(4, portHeld),
         {},
         90,
         Times{0s, 15s, 30s, 45s, 60s, 75s, 90s},
         0},
        {"healthy starts the schedule over",
         {bucketSilent, bucketSilent, bucketSilent, healthy, bucketSilent},
         {},
         140,
         Times{0s, 15s, 45s, 105s, 120s, 135s},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected probe times are absolute, so each case has to start at zero.
        clock.set(Clock::TimePoint{0});
        // The empty callback keeps the recording of changes, and true makes the mounter one that
        // heals forever, which puts the watchdog on this schedule.
        renew({}, true);
        mounter->scriptProbes(c.probes);
        mounter->scriptRecoveries(c.recoveries);

        startAndSettle();
        passSeconds(c.seconds);

        EXPECT_EQ(mounter->probeTimes(), c.probeTimes);
        EXPECT_EQ(mounter->recoverCount(), c.recoveryCount);
        EXPECT_TRUE(watchdog->isRunning());
        // Holds because each case runs past its last scripted fault to a healthy probe.
        EXPECT_EQ(watchdog->health(), MountHealth::healthy());
        EXPECT_TRUE(std::none_of(changes.begin(), changes.end(), [](const MountHealth& h) {
            return h.kind == MountHealth::Kind::repeatedFailure;
        }));
    }
}

// Each cause gets its own cure and is reported, and written to the mount log, once while it
// lasts; a not-mounted drive still ends the watch (the user unmounted it).
TEST_F(MountWatchdogTest, HealsByCauseAndTellsEachCauseOnce) {
    const auto bridgeDown = MountProbeResult::bridgeDown(9007);
    const auto bridgeSilent = MountProbeResult::bridgeSilent(9007);
    const auto mountDead = MountProbeResult::mountDead();
    const std::string refused = "The drive's bridge stopped: the bucket refused the keys.";
    renew({}, true);
    // The two bridgeDown results, at 0 and 15 s, meet cures that throw, so 15 and then 30 s pass.
    // bridgeSilent at 45 s is cured and checked at 48 s, where the mount is dead instead; this new
    // cause is cured at once, without a wait. The check at 51 s is healthy, and the drive is gone
    // at 66 s.
    mounter->scriptProbes(
        {bridgeDown, bridgeDown, bridgeSilent, mountDead, healthy, MountProbeResult::notMounted()});
    mounter->scriptRecoveries(
        {failsWith(std::make_exception_ptr(DriveMountError::mountFailed(refused))),
         failsWith(std::make_exception_ptr(DriveMountError::mountFailed(refused)))});

    startAndSettle();
    // Far past 66 s, so a probe made after the watch ended would show in the times below.
    passSeconds(200);

    EXPECT_EQ(mounter->probeTimes(),
              (std::vector<Clock::TimePoint>{0s, 15s, 45s, 48s, 51s, 66s}));
    // Each cure is handed the cause just probed, not the first one of the run.
    EXPECT_EQ(mounter->recoveredCauses(),
              (std::vector<MountProbeResult>{bridgeDown, bridgeDown, bridgeSilent, mountDead}));
    // The number counts failures in a row, told or not: the second bridgeDown gives no report but
    // is counted, so bridgeSilent comes with 3.
    EXPECT_EQ(changes, (std::vector<MountHealth>{
                           MountHealth::recovering(1, bridgeDown.description(), bridgeDown),
                           MountHealth::recovering(3, bridgeSilent.description(), bridgeSilent),
                           MountHealth::recovering(4, mountDead.description(), mountDead),
                           MountHealth::healthy(), MountHealth::stopped()}));
    EXPECT_FALSE(watchdog->isRunning());
    // Both cures of bridgeDown fail with the same text, yet the line about it stands in the log
    // once.
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "watchdog: start (webdavBridge, every 15 s, stat timeout 5 s, heals while "
                         "mounted)",
                         "watchdog: " + bridgeDown.description() + "; healing the drive",
                         "watchdog: couldn't heal " + bridgeDown.description() + " yet (" +
                             refused + "); trying again",
                         "watchdog: " + bridgeSilent.description() + "; healing the drive",
                         "watchdog: " + mountDead.description() + "; healing the drive",
                         "watchdog: healthy again after 4 failure(s)",
                         "watchdog: webdavBridge no longer mounted (ejected?); stopping",
                     }));
}

}  // namespace
}  // namespace nimbrel
