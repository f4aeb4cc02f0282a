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
    pendingThen_ = std::move(then);
    std::weak_ptr<TourTask> weak = weak_from_this();
    pendingTimer_ = executor_.postAfter(delay, [weak] {
        auto self = weak.lock();
        if (!self || !self->pendingThen_) return;
        self->pendingTimer_.reset();
        auto next = std::exchange(self->pendingThen_, nullptr);
        next();
    });
}

void TourTask::cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    if (pendingTimer_) {
        executor_.cancel(*pendingTimer_);
        pendingTimer_.reset();
        if (pendingThen_) executor_.post(std::exchange(pendingThen_, nullptr));
    }
}

}  // namespace nimbrel
