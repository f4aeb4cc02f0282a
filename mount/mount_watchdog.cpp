#include "mount/mount_watchdog.hpp"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include "core/mount_log.hpp"

namespace nimbrel {

namespace {

long long wholeSeconds(Clock::Duration d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

void log(std::string_view message) {
    MountLog::write("watchdog: " + std::string(message));
}

}  // namespace

MountWatchdog::MountWatchdog(MainExecutor& executor, std::shared_ptr<WatchableMounter> mounter,
                             OnChange onChange)
    : executor_(executor), mounter_(std::move(mounter)), onChange_(std::move(onChange)) {}

MountWatchdog::~MountWatchdog() {
    if (timer_) executor_.cancel(*timer_);
    work_.cancel();
}

Clock::Duration MountWatchdog::retryDelay(int failures) {
    Clock::Duration delay = interval;
    for (int i = 1; i < failures && delay < longestRetry; ++i) delay *= 2;
    return std::min(delay, longestRetry);
}

void MountWatchdog::start() {
    if (running_) return;
    consecutiveFailures_ = 0;
    recoveries_.clear();
    loggedCause_.reset();
    loggedRecoveryFailure_.clear();
    justCured_.reset();
    log("start (" + std::string(rawValue(mounter_->backend())) + ", every " +
        std::to_string(wholeSeconds(interval)) + " s, stat timeout " +
        std::to_string(wholeSeconds(statTimeout)) + " s" +
        (mounter_->healsForever() ? ", heals while mounted" : "") + ")");
    running_ = true;
    ++loop_;
    // Through the queue, so that the first probe starts right after the caller's own work.
    scheduleCycle(Clock::Duration::zero());
}

void MountWatchdog::stop() {
    if (!running_) return;
    if (timer_) executor_.cancel(*timer_);
    timer_.reset();
    work_.cancel();
    running_ = false;
    log("stop");
    setHealth(MountHealth::stopped());
}

void MountWatchdog::whenRecoveryEnds(std::function<void()> then) {
    recovery_.whenFinished(std::move(then));
}

void MountWatchdog::scheduleCycle(Clock::Duration delay) {
    auto loop = loop_;
    timer_ = executor_.postAfter(delay, [this, loop] { runCycle(loop); });
}

void MountWatchdog::runCycle(std::uint64_t loop) {
    timer_.reset();
    if (!running_ || loop != loop_) return;
    work_ = runOnWorker(
        executor_,
        [mounter = mounter_](std::stop_token stop) { return mounter->probe(statTimeout, stop); },
        [this, loop](WorkResult<MountProbeResult> outcome) {
            // probe() never throws by contract; one that does anyway counts as a failed stat.
            auto result = outcome.ok() ? outcome.value() : MountProbeResult::statFailed(EIO);
            handleProbeResult(loop, result);
        });
}

void MountWatchdog::handleProbeResult(std::uint64_t loop, const MountProbeResult& result) {
    if (!running_ || loop != loop_) return;
    switch (result.kind) {
        case MountProbeResult::Kind::healthy:
            if (consecutiveFailures_ > 0) {
                log("healthy again after " + std::to_string(consecutiveFailures_) + " failure(s)");
            }
            consecutiveFailures_ = 0;
            loggedCause_.reset();
            loggedRecoveryFailure_.clear();
            justCured_.reset();
            scheduleCycle(interval);
            setHealth(MountHealth::healthy());
            return;
        case MountProbeResult::Kind::notMounted:
            log(std::string(rawValue(mounter_->backend())) +
                " no longer mounted (ejected?); stopping");
            endLoop();
            setHealth(MountHealth::stopped());
            return;
        default:
            break;
    }

    if (mounter_->healsForever()) {
        healFailedProbe(loop, result);
        return;
    }
    ++consecutiveFailures_;
    auto description = result.description();
    log("probe failed (" + description + "); consecutive failures " +
        std::to_string(consecutiveFailures_));
    if (auto reason = giveUpReason(result)) {
        giveUp(*reason);
        return;
    }
    recoveries_.push_back(executor_.clock().now());
    startRecovery(loop, result, false);
    setHealth(MountHealth::recovering(consecutiveFailures_, description, result));
}

void MountWatchdog::startRecovery(std::uint64_t loop, const MountProbeResult& cause, bool healing) {
    work_ = runOnWorker(
        executor_,
        [mounter = mounter_, cause](std::stop_token stop) { return mounter->recover(cause, stop); },
        [this, loop, cause, healing](WorkResult<std::string> outcome) {
            if (healing) {
                handleHealing(loop, cause, std::move(outcome));
            } else {
                handleRecovery(loop, cause, std::move(outcome));
            }
        });
    recovery_ = work_;
}

void MountWatchdog::healFailedProbe(std::uint64_t loop, const MountProbeResult& result) {
    ++consecutiveFailures_;
    const auto description = result.description();
    // The cause a cure mended a moment ago is back: the next cure waits its turn, so that a cure
    // that doesn't hold isn't run again every few seconds. Another cause is mended at once.
    const bool cureDidNotHold = justCured_ == result;
    justCured_.reset();
    // A new cause is told once; the same one again is only retried.
    const bool newCause = loggedCause_ != result;
    if (newCause) {
        loggedCause_ = result;
        loggedRecoveryFailure_.clear();
    }
    using Kind = MountProbeResult::Kind;
    if (result.kind == Kind::bucketSilent || result.kind == Kind::portHeld) {
        // Nothing of ours to mend: the bridge is fine and its bucket may answer again, or the
        // bridge can't listen until the other account's program leaves. Asked again soon.
        auto delay = retryDelay(consecutiveFailures_);
        if (result.kind == Kind::portHeld) delay = std::min(delay, longestHeldPortRetry);
        if (newCause)
            log(description + "; asking again, at most every " +
                std::to_string(wholeSeconds(result.kind == Kind::portHeld ? longestHeldPortRetry
                                                                          : longestRetry)) +
                " s, until it mends");
        scheduleCycle(delay);
    } else if (cureDidNotHold) {
        scheduleCycle(retryDelay(consecutiveFailures_ - 1));
    } else {
        if (newCause) log(description + "; healing the drive");
        startRecovery(loop, result, true);
    }
    // The cause is reported each time it changes, not at every retry.
    if (health_.kind != MountHealth::Kind::recovering || health_.cause != result)
        setHealth(MountHealth::recovering(consecutiveFailures_, description, result));
}

void MountWatchdog::handleHealing(std::uint64_t loop, const MountProbeResult& cause,
                                  WorkResult<std::string> outcome) {
    if (!running_ || loop != loop_) return;
    if (outcome.ok()) {
        loggedRecoveryFailure_.clear();
        // Checked again soon after each cure, so that the drive is called healthy, and the
        // probes come every 15 s again, as soon as it is; a fault that follows is then seen
        // at once rather than after a long wait.
        justCured_ = cause;
        scheduleCycle(reprobeDelay);
        return;
    }
    const auto message = errorDetail(outcome.error());
    if (message != loggedRecoveryFailure_) {
        loggedRecoveryFailure_ = message;
        log("couldn't heal " + cause.description() + " yet (" + message + "); trying again");
    }
    scheduleCycle(retryDelay(consecutiveFailures_));
}

void MountWatchdog::handleRecovery(std::uint64_t loop, const MountProbeResult& cause,
                                   WorkResult<std::string> outcome) {
    if (!running_ || loop != loop_) return;
    if (outcome.ok()) {
        // health stays recovering until the re-probe answers.
        log("remounted at " + outcome.value() + "; re-probing");
        scheduleCycle(reprobeDelay);
        return;
    }
    ++consecutiveFailures_;
    auto message = errorDetail(outcome.error());
    log("remount failed (" + message + "); consecutive failures " +
        std::to_string(consecutiveFailures_));
    if (consecutiveFailures_ < maxConsecutiveFailures) {
        scheduleCycle(interval);
        return;
    }
    giveUp("Remount failed after " + cause.description() + ": " + message);
}

std::optional<std::string> MountWatchdog::giveUpReason(const MountProbeResult& result) {
    if (consecutiveFailures_ >= maxConsecutiveFailures)
        return "Mount still failing after recovery: " + result.description();
    auto cutoff = executor_.clock().now() - flapWindow;
    std::erase_if(recoveries_, [&](Clock::TimePoint t) { return t < cutoff; });
    if (recoveries_.size() < static_cast<std::size_t>(maxRecoveriesPerWindow)) return std::nullopt;
    const std::string times =
        std::to_string(recoveries_.size() + 1) + " times in " +
        std::to_string(std::chrono::duration_cast<std::chrono::minutes>(flapWindow).count()) +
        " min";
    return "Mount failed " + times + ": " + result.description();
}

void MountWatchdog::giveUp(const std::string& reason) {
    log("giving up: " + reason);
    endLoop();
    setHealth(MountHealth::repeatedFailure(reason));
}

void MountWatchdog::endLoop() {
    running_ = false;
    timer_.reset();
    work_ = WorkHandle();
}

void MountWatchdog::setHealth(MountHealth health) {
    if (health == health_) return;
    health_ = std::move(health);
    // Copies, since the callback may destroy this watchdog (and with it onChange_ and health_).
    auto onChange = onChange_;
    auto reported = health_;
    if (onChange) onChange(reported);
}

}  // namespace nimbrel
