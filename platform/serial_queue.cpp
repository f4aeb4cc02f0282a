/*
 * Runs submitted work on one thread: async appends under the mutex and wakes loop, which takes the
 * oldest item and runs it with the mutex released, so an item may itself call async. Destruction
 * sets stopping_, but loop returns only when the queue is empty too.
 */
#include "platform/serial_queue.hpp"

#include <pthread.h>

#include <future>

namespace nimbrel {

void setCurrentThreadName(const std::string& name) {
    // The kernel keeps 15 characters and the terminating NUL.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

SerialQueue::SerialQueue(std::string name) {
    // thread_ is the last member, so everything loop uses is built before the thread starts.
    thread_ = std::thread([this, name = std::move(name)] {
        setCurrentThreadName(name);
        loop();
    });
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void SerialQueue::async(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(work));
    }
    wake_.notify_one();
}

void SerialQueue::flush() {
    std::promise<void> done;
    auto future = done.get_future();
    async([&done] { done.set_value(); });
    future.wait();
}

void SerialQueue::loop() {
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !items_.empty(); });
            if (items_.empty()) return;  // stopping and drained
            work = std::move(items_.front());
            items_.pop_front();
        }
        work();
    }
}

}  // namespace nimbrel
