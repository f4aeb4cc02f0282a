#include "mount/worker.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace nimbrel {

namespace {

struct InFlight {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t count = 0;
};

InFlight& inFlight() {
    // Never destroyed: detached workers may still finish while statics are torn down.
    static auto* shared = new InFlight;
    return *shared;
}

void leave() {
    auto& f = inFlight();
    {
        std::lock_guard lock(f.mutex);
        --f.count;
    }
    f.idle.notify_all();
}

}  // namespace

namespace detail {

void spawnWorker(std::function<void()> body) {
    auto& f = inFlight();
    {
        std::lock_guard lock(f.mutex);
        ++f.count;
    }
    try {
        std::thread([body = std::move(body)]() mutable {
            body();
            // Let go of the work's captures before counting it out, so that a caller that waited
            // for the workers finds nothing of them still alive.
            body = nullptr;
            leave();
        }).detach();
    } catch (...) {
        leave();
        throw;
    }
}

}  // namespace detail

std::size_t workersInFlight() {
    auto& f = inFlight();
    std::lock_guard lock(f.mutex);
    return f.count;
}

bool waitForWorkers(std::chrono::milliseconds timeout) {
    auto& f = inFlight();
    std::unique_lock lock(f.mutex);
    return f.idle.wait_for(lock, timeout, [&] { return f.count == 0; });
}

}  // namespace nimbrel
