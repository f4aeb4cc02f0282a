#pragma once

// A cancellable piece of main-queue work made of waits. Cancelling ends a pending wait at once
// (its continuation is posted immediately) and makes every later wait end at once too, so a
// cancelled lookup runs through its remaining steps without waiting; whoever started it decides
// what to do with the result.

#include <functional>
#include <memory>

#include "platform/main_executor.hpp"

namespace nimbrel {

class TourTask : public std::enable_shared_from_this<TourTask> {
public:
    static std::shared_ptr<TourTask> create(MainExecutor& executor);

    // Runs `then` on the main queue after `delay`, or as soon as possible once cancelled.
    void sleep(Clock::Duration delay, std::function<void()> then);
    void cancel();
    bool isCancelled() const { return cancelled_; }
    MainExecutor& executor() { return executor_; }

private:
    explicit TourTask(MainExecutor& executor) : executor_(executor) {}

    MainExecutor& executor_;
    bool cancelled_ = false;
    std::optional<MainExecutor::TimerId> pendingTimer_;
    // The pending wait's continuation, owned by its timer.
    std::weak_ptr<std::function<void()>> pending_;
};

}  // namespace nimbrel
