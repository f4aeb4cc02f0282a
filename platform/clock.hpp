#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>

namespace nimbrel {

// Monotonic time that keeps counting while the machine sleeps. Injectable so that watchdog,
// idle and poll timings can be tested without sleeping.
class Clock {
public:
    using Duration = std::chrono::nanoseconds;
    // Time since an arbitrary fixed origin (boot, for the system clock).
    using TimePoint = std::chrono::nanoseconds;

    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    // Waits until `deadline` or until `stop` is requested. Returns false when stopped.
    virtual bool sleepUntil(TimePoint deadline, std::stop_token stop) const = 0;
    bool sleepFor(Duration d, std::stop_token stop) const { return sleepUntil(now() + d, stop); }

    // CLOCK_BOOTTIME.
    static Clock& system();
};

class SystemClock final : public Clock {
public:
    TimePoint now() const override;
    bool sleepUntil(TimePoint deadline, std::stop_token stop) const override;
};

// A clock that moves only when a test advances it. Sleepers wake when the clock passes their
// deadline or when they are stopped.
class ManualClock final : public Clock {
public:
    explicit ManualClock(TimePoint start = TimePoint{0}) : now_(start) {}
    TimePoint now() const override;
    bool sleepUntil(TimePoint deadline, std::stop_token stop) const override;
    void advance(Duration d);
    void set(TimePoint t);

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable_any changed_;
    TimePoint now_;
};

// Far enough to mean "no limit" without overflowing deadline arithmetic.
inline constexpr Clock::Duration kLongestWait = std::chrono::hours(24 * 365 * 100);

// The current wall-clock time in UTC, formatted by strftime's `format`.
std::string utcTimestamp(const char* format);

// Seconds as a floating-point number, as durations are written in texts.
inline double toSeconds(Clock::Duration d) {
    return std::chrono::duration<double>(d).count();
}

}  // namespace nimbrel
