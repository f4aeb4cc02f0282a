#include "app/tour/tour_task.hpp"

#include <utility>

namespace nimbrel {

std::shared_ptr<TourTask> TourTask::create(MainExecutor& executor) {
    return std::shared_ptr<TourTask>(new TourTask(executor));
}

void TourTask::sleep(Clock::Duration delay, std::function<void()> then) {
    if (cancelled_) {
        executor_.post(std::move(then));
        return;
    }
    // The timer owns the continuation, which often holds this task: held here too, the two would
    // keep each other alive when the wait never ends (the application quits meanwhile).
    auto pending = std::make_shared<std::function<void()>>(std::move(then));
    pending_ = pending;
    std::weak_ptr<TourTask> weak = weak_from_this();
    pendingTimer_ = executor_.postAfter(delay, [weak, pending] {
        auto self = weak.lock();
        if (!self || !*pending) return;
        self->pendingTimer_.reset();
        std::exchange(*pending, nullptr)();
    });
}

void TourTask::cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    if (pendingTimer_) {
        // Taken before the timer, its only owner, goes.
        auto pending = pending_.lock();
        executor_.cancel(*pendingTimer_);
        pendingTimer_.reset();
        if (pending && *pending) executor_.post(std::exchange(*pending, nullptr));
    }
}

}  // namespace nimbrel
