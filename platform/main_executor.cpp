#include "platform/main_executor.hpp"

#include <future>
#include <optional>

namespace nimbrel {

void QueueCore::push(std::function<void()> fn) { ready_.push_back(std::move(fn)); }

MainExecutor::TimerId QueueCore::pushAfter(Clock::Duration delay, std::function<void()> fn) {
    auto id = nextId_++;
    if (delay < Clock::Duration::zero()) delay = Clock::Duration::zero();
    timers_.emplace(std::make_pair(clock_.now() + delay, id), std::move(fn));
    return id;
}

void QueueCore::cancel(MainExecutor::TimerId id) {
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->first.second == id) {
            timers_.erase(it);
            return;
        }
    }
}

std::function<void()> QueueCore::takeReady() {
    auto now = clock_.now();
    while (!timers_.empty() && timers_.begin()->first.first <= now) {
        ready_.push_back(std::move(timers_.begin()->second));
        timers_.erase(timers_.begin());
    }
    if (readHead_ >= ready_.size()) {
        ready_.clear();
        readHead_ = 0;
        return nullptr;
    }
    auto fn = std::move(ready_[readHead_++]);
    if (readHead_ == ready_.size()) {
        ready_.clear();
        readHead_ = 0;
    }
    return fn;
}

std::optional<Clock::TimePoint> QueueCore::nextDeadline() {
    if (timers_.empty()) return std::nullopt;
    return timers_.begin()->first.first;
}

// ManualExecutor

ManualExecutor::ManualExecutor(ManualClock& clock)
    : clock_(clock), core_(clock), mainThread_(std::this_thread::get_id()) {}

void ManualExecutor::post(std::function<void()> fn) {
    {
        std::lock_guard lock(core_.mutex);
        core_.push(std::move(fn));
    }
    core_.wake.notify_all();
}

MainExecutor::TimerId ManualExecutor::postAfter(Clock::Duration delay, std::function<void()> fn) {
    TimerId id;
    {
        std::lock_guard lock(core_.mutex);
        id = core_.pushAfter(delay, std::move(fn));
    }
    core_.wake.notify_all();
    return id;
}

void ManualExecutor::cancel(TimerId id) {
    std::lock_guard lock(core_.mutex);
    core_.cancel(id);
}

void ManualExecutor::invoke(std::function<void()> fn) {
    if (isMainThread()) {
        fn();
        return;
    }
    std::promise<void> done;
    auto future = done.get_future();
    post([&] {
        fn();
        done.set_value();
    });
    future.wait();
}

bool ManualExecutor::isMainThread() const { return std::this_thread::get_id() == mainThread_; }

std::size_t ManualExecutor::runUntilIdle() {
    std::size_t count = 0;
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lock(core_.mutex);
            fn = core_.takeReady();
        }
        if (!fn) return count;
        fn();
        ++count;
    }
}

void ManualExecutor::advance(Clock::Duration d) {
    auto target = clock_.now() + d;
    runUntilIdle();
    for (;;) {
        std::optional<Clock::TimePoint> next;
        {
            std::lock_guard lock(core_.mutex);
            next = core_.nextDeadline();
        }
        if (!next || *next > target) break;
        if (*next > clock_.now()) clock_.set(*next);
        runUntilIdle();
    }
    if (clock_.now() < target) clock_.set(target);
    runUntilIdle();
}

bool ManualExecutor::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        runUntilIdle();
        if (done()) return true;
        std::unique_lock lock(core_.mutex);
        if (std::chrono::steady_clock::now() >= deadline) return false;
        core_.wake.wait_for(lock, std::chrono::milliseconds(20));
    }
}

// LoopExecutor

LoopExecutor::LoopExecutor(Clock& clock) : core_(clock) {}

LoopExecutor::~LoopExecutor() {
    stop();
    if (thread_.joinable()) thread_.join();
}

void LoopExecutor::post(std::function<void()> fn) {
    {
        std::lock_guard lock(core_.mutex);
        core_.push(std::move(fn));
    }
    core_.wake.notify_all();
}

MainExecutor::TimerId LoopExecutor::postAfter(Clock::Duration delay, std::function<void()> fn) {
    TimerId id;
    {
        std::lock_guard lock(core_.mutex);
        id = core_.pushAfter(delay, std::move(fn));
    }
    core_.wake.notify_all();
    return id;
}

void LoopExecutor::cancel(TimerId id) {
    std::lock_guard lock(core_.mutex);
    core_.cancel(id);
}

void LoopExecutor::invoke(std::function<void()> fn) {
    if (isMainThread()) {
        fn();
        return;
    }
    std::promise<void> done;
    auto future = done.get_future();
    post([&] {
        fn();
        done.set_value();
    });
    future.wait();
}

bool LoopExecutor::isMainThread() const {
    std::lock_guard lock(const_cast<QueueCore&>(core_).mutex);
    return std::this_thread::get_id() == loopThread_;
}

void LoopExecutor::run() {
    {
        std::lock_guard lock(core_.mutex);
        loopThread_ = std::this_thread::get_id();
    }
    for (;;) {
        std::function<void()> fn;
        {
            std::unique_lock lock(core_.mutex);
            for (;;) {
                if (stopping_) return;
                fn = core_.takeReady();
                if (fn) break;
                auto next = core_.nextDeadline();
                if (next) {
                    auto wait = *next - core_.clock().now();
                    if (wait > Clock::Duration::zero()) core_.wake.wait_for(lock, wait);
                } else {
                    core_.wake.wait(lock);
                }
            }
        }
        fn();
    }
}

void LoopExecutor::startThread() {
    thread_ = std::thread([this] { run(); });
}

void LoopExecutor::stop() {
    {
        std::lock_guard lock(core_.mutex);
        stopping_ = true;
    }
    core_.wake.notify_all();
}

}  // namespace nimbrel
