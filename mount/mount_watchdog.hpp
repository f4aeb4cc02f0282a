#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/drive_mounter.hpp"
#include "mount/worker.hpp"
#include "platform/main_executor.hpp"

namespace nimbrel {

// Keeps an eye on a mounted WatchableMounter: probes it, answers a failed probe with a recovery
// for what the probe found, and reports each change of its health. A drive that heals forever
// (the WebDAV drive) is healed for as long as it is mounted: after failures the watchdog backs off
// (15 s, 30 s, 60 s, then every 2 min) but never gives up. Any other drive (JuiceFS) is given up
// on when its mount keeps failing or flaps, so that the coordinator can fall back.
//
// Lives on the main queue: every member is called there and onChange runs there. Probes and
// recoveries run on workers; stop() cancels them and their late results are dropped. onChange may
// stop or destroy the watchdog: the watchdog touches nothing of itself after calling it.
class MountWatchdog {
public:
    using OnChange = std::function<void(const MountHealth&)>;

    // The pause after a healthy probe, and after a failed recovery that does not give up.
    static constexpr Clock::Duration interval = std::chrono::seconds(15);
    // The stat limit handed to probe().
    static constexpr Clock::Duration statTimeout = std::chrono::seconds(5);
    // The pause between a successful recovery and the probe that checks it.
    static constexpr Clock::Duration reprobeDelay = std::chrono::seconds(3);
    static constexpr int maxConsecutiveFailures = 2;
    static constexpr int maxRecoveriesPerWindow = 3;
    static constexpr Clock::Duration flapWindow = std::chrono::seconds(600);
    // A drive that heals forever: the longest pause between retries, and the longest while
    // another account holds the bridge's port. The bridge must be back within 30 s of the port
    // coming free, and its start takes seconds of that: a held port is looked at as often as a
    // healthy drive (a read of the kernel's socket tables).
    static constexpr Clock::Duration longestRetry = std::chrono::seconds(120);
    static constexpr Clock::Duration longestHeldPortRetry = std::chrono::seconds(15);
    // The pause after the `failures`-th failure in a row: 15 s doubled each time, up to
    // longestRetry.
    static Clock::Duration retryDelay(int failures);

    MountWatchdog(MainExecutor& executor, std::shared_ptr<WatchableMounter> mounter,
                  OnChange onChange);
    // Cancels a running loop silently (no log line, no report).
    ~MountWatchdog();
    MountWatchdog(const MountWatchdog&) = delete;
    MountWatchdog& operator=(const MountWatchdog&) = delete;

    // Starts the watch loop; its first probe follows at once. No effect while running.
    void start();
    // Ends the watch loop and reports stopped. No effect while idle. A recovery it cancels may
    // still be finishing on its worker (see whenRecoveryEnds).
    void stop();
    // Whether a recovery (an unmount and a mount of the drive) is running on a worker.
    bool isRecovering() const { return recovery_.running(); }
    // Runs `then` on the main queue once no recovery started by this watchdog is running any more
    // (at once when none is), also when the watchdog is stopped or destroyed meanwhile.
    void whenRecoveryEnds(std::function<void()> then);

    const MountHealth& health() const { return health_; }
    // Whether the watch loop exists (between start() and stop(), a give-up or a not-mounted probe).
    bool isRunning() const { return running_; }

private:
    void scheduleCycle(Clock::Duration delay);
    void runCycle(std::uint64_t loop);
    void handleProbeResult(std::uint64_t loop, const MountProbeResult& result);
    void handleRecovery(std::uint64_t loop, const MountProbeResult& cause,
                        WorkResult<std::string> outcome);
    // The heals-forever loop's handling of a failed probe, and of its recovery's outcome.
    void healFailedProbe(std::uint64_t loop, const MountProbeResult& result);
    void handleHealing(std::uint64_t loop, const MountProbeResult& cause,
                       WorkResult<std::string> outcome);
    // Runs the mounter's recovery for `cause`; `then` gets its outcome.
    void startRecovery(std::uint64_t loop, const MountProbeResult& cause, bool healing);
    std::optional<std::string> giveUpReason(const MountProbeResult& result);
    void giveUp(const std::string& reason);
    // Ends the loop without cancelling anything (it has nothing in flight).
    void endLoop();
    // Assigns health and reports a change; the caller must not touch the watchdog afterwards.
    void setHealth(MountHealth health);

    MainExecutor& executor_;
    const std::shared_ptr<WatchableMounter> mounter_;
    const OnChange onChange_;
    MountHealth health_;
    bool running_ = false;
    // Tells the current loop's callbacks from those of a loop that was stopped.
    std::uint64_t loop_ = 0;
    std::optional<MainExecutor::TimerId> timer_;
    WorkHandle work_;
    // The latest recovery, kept past its cancellation so that its end can still be awaited.
    WorkHandle recovery_;
    int consecutiveFailures_ = 0;
    // Start times of recent recoveries, oldest first.
    std::vector<Clock::TimePoint> recoveries_;
    // Heals forever: the cause last written to the mount log and the last recovery failure
    // written, so that a cause that persists is told once, not at every retry.
    std::optional<MountProbeResult> loggedCause_;
    std::string loggedRecoveryFailure_;
    // Heals forever: the cause a cure just mended, until the re-probe that follows it answers.
    std::optional<MountProbeResult> justCured_;
};

}  // namespace nimbrel
