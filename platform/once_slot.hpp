#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace nimbrel {

// A one-shot result: the first value set wins, later ones are ignored. Waiters wake when it is
// set. Shared between the racers (a worker thread, a timer) through a shared_ptr.
template <typename T>
class OnceSlot {
public:
    // Returns true when this call's value won.
    bool set(T value) {
        {
            std::lock_guard lock(mutex_);
            if (value_) return false;
            value_.emplace(std::move(value));
        }
        ready_.notify_all();
        return true;
    }
    T wait() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return value_.has_value(); });
        return *value_;
    }
    // The value, or none when `timeout` passes first.
    template <typename Rep, typename Period>
    std::optional<T> waitFor(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_for(lock, timeout, [&] { return value_.has_value(); }))
            return std::nullopt;
        return value_;
    }
    std::optional<T> peek() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<T> value_;
};

}  // namespace nimbrel
