#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/clock.hpp"

namespace nimbrel {

// The main queue. Published state is written only on it; it never blocks on, waits for or joins
// a worker. Workers hop onto it with post() or invoke().
class MainExecutor {
public:
    using TimerId = std::uint64_t;

    virtual ~MainExecutor() = default;
    virtual void post(std::function<void()> fn) = 0;
    // Runs `fn` on the main queue after `delay`, measured on the executor's clock.
    virtual TimerId postAfter(Clock::Duration delay, std::function<void()> fn) = 0;
    // Drops a timer that has not fired yet. Unknown or fired ids are ignored.
    virtual void cancel(TimerId id) = 0;
    // Runs `fn` on the main queue and waits for it; from the main queue itself it runs inline.
    // Only for workers: the main queue must never wait on a worker that invokes.
    virtual void invoke(std::function<void()> fn) = 0;
    virtual bool isMainThread() const = 0;
    virtual Clock& clock() = 0;
};

// A FIFO of ready work and a table of timers on a clock; ManualExecutor drains it.
class QueuedExecutor : public MainExecutor {
public:
    explicit QueuedExecutor(Clock& clock) : clock_(clock) {}
    void post(std::function<void()> fn) override;
    TimerId postAfter(Clock::Duration delay, std::function<void()> fn) override;
    void cancel(TimerId id) override;
    void invoke(std::function<void()> fn) override;
    Clock& clock() override { return clock_; }

protected:
    // Under mutex_: moves due timers to the ready list (in due order) and takes the first item.
    std::function<void()> takeReadyLocked();
    std::optional<Clock::TimePoint> nextDeadlineLocked() const;

    mutable std::mutex mutex_;
    std::condition_variable_any wake_;

private:
    Clock& clock_;
    std::deque<std::function<void()>> ready_;
    std::map<std::pair<Clock::TimePoint, TimerId>, std::function<void()>> timers_;
    TimerId nextId_ = 1;
};

// The main queue of a test: nothing runs until the test drains it, and time moves only when the
// test advances its ManualClock. invoke() from a worker waits until the test drains.
class ManualExecutor final : public QueuedExecutor {
public:
    explicit ManualExecutor(ManualClock& clock);
    bool isMainThread() const override;

    // Runs ready work (and due timers) until none is left. Returns how many items ran.
    std::size_t runUntilIdle();
    // Advances the clock by `d` in steps, running each timer at its own due time.
    void advance(Clock::Duration d);
    // Drains and keeps draining until `done()` holds or `timeout` of real time passes, for work
    // that arrives from worker threads. Returns done().
    bool runUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // The thread that counts as the main queue (the one that created the executor).
    std::thread::id mainThread() const { return mainThread_; }

private:
    ManualClock& manualClock_;
    std::thread::id mainThread_;
};

}  // namespace nimbrel
