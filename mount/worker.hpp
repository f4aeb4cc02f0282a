#pragma once

// Blocking work on a worker thread whose result comes back on the main queue.
//
// The main queue never joins or waits for a worker: each piece of work runs on a detached thread
// of its own, and cancelling it only requests a stop and drops its result. Whoever owns the main
// executor waits for the workers (waitForWorkers) before destroying it.

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/main_executor.hpp"

namespace nimbrel {

// How a piece of work ended: its value, or the exception it threw.
template <class T>
class WorkResult {
public:
    static WorkResult success(T value) {
        WorkResult r;
        r.value_.emplace(std::move(value));
        return r;
    }
    static WorkResult failure(std::exception_ptr error) {
        WorkResult r;
        r.error_ = std::move(error);
        return r;
    }
    bool ok() const { return !error_; }
    // The value; rethrows the work's exception.
    T& value() {
        if (error_) std::rethrow_exception(error_);
        return *value_;
    }
    const std::exception_ptr& error() const { return error_; }

private:
    std::optional<T> value_;
    std::exception_ptr error_;
};

template <>
class WorkResult<void> {
public:
    static WorkResult success() { return {}; }
    static WorkResult failure(std::exception_ptr error) {
        WorkResult r;
        r.error_ = std::move(error);
        return r;
    }
    bool ok() const { return !error_; }
    void value() const {
        if (error_) std::rethrow_exception(error_);
    }
    const std::exception_ptr& error() const { return error_; }

private:
    std::exception_ptr error_;
};

namespace detail {

// Besides `stop`, touched on the main queue only.
struct WorkState {
    std::stop_source stop;
    bool cancelled = false;
    bool delivered = false;
    // The work's function has returned and its hop to the main queue has run; who waits for that.
    bool finished = false;
    std::vector<std::function<void()>> whenFinished;
};

// Runs `body` on a new detached thread, counted in workersInFlight() until it returns.
void spawnWorker(std::function<void()> body);

}  // namespace detail

// One piece of work started by runOnWorker.
class WorkHandle {
public:
    WorkHandle() = default;
    explicit WorkHandle(std::shared_ptr<detail::WorkState> state) : state_(std::move(state)) {}

    // Requests a stop and drops the result: once this returns, onDone is never called.
    // Main queue only (the drop is decided there).
    void cancel() {
        if (!state_) return;
        state_->cancelled = true;
        state_->stop.request_stop();
        state_.reset();
    }
    // Started, not cancelled and its result not yet delivered.
    bool pending() const { return state_ && !state_->delivered && !state_->cancelled; }
    // The work's function has not yet returned and handed back to the main queue, cancelled or
    // not (a cancelled handle no longer knows). Main queue only.
    bool running() const { return state_ && !state_->finished; }
    // Runs `then` on the main queue once the work's function has returned (after its result was
    // delivered or dropped), also when the handle is cancelled meanwhile; at once when that has
    // happened already or there is no work. Main queue only.
    void whenFinished(std::function<void()> then) {
        if (!state_ || state_->finished) {
            if (then) then();
            return;
        }
        state_->whenFinished.push_back(std::move(then));
    }

private:
    std::shared_ptr<detail::WorkState> state_;
};

// Runs fn(stop_token) on a worker thread and then onDone(WorkResult<T>) on the main queue, unless
// the handle was cancelled first. fn's exceptions are caught and delivered in the result.
template <class Fn, class OnDone>
WorkHandle runOnWorker(MainExecutor& executor, Fn fn, OnDone onDone) {
    using T = std::invoke_result_t<Fn&, std::stop_token>;
    struct Job {
        Fn fn;
        OnDone onDone;
        std::optional<WorkResult<T>> result;
    };
    auto state = std::make_shared<detail::WorkState>();
    auto job = std::make_shared<Job>(Job{std::move(fn), std::move(onDone), std::nullopt});
    detail::spawnWorker([&executor, state, job] {
        try {
            if constexpr (std::is_void_v<T>) {
                job->fn(state->stop.get_token());
                job->result = WorkResult<T>::success();
            } else {
                job->result = WorkResult<T>::success(job->fn(state->stop.get_token()));
            }
        } catch (...) {
            job->result = WorkResult<T>::failure(std::current_exception());
        }
        executor.post([state, job] {
            if (!state->cancelled) {
                state->delivered = true;
                job->onDone(std::move(*job->result));
            }
            state->finished = true;
            auto waiting = std::move(state->whenFinished);
            for (auto& then : waiting) {
                if (then) then();
            }
        });
    });
    return WorkHandle(std::move(state));
}

// Workers started by runOnWorker that have not yet handed their result to the main queue.
std::size_t workersInFlight();
// Waits (off the main queue, or at shutdown) until no worker is in flight. Returns whether that
// happened within `timeout`.
bool waitForWorkers(std::chrono::milliseconds timeout);

}  // namespace nimbrel
