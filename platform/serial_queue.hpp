#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace nimbrel {

// One thread and a FIFO: work items run one at a time in the order submitted.
class SerialQueue {
public:
    // `name` becomes the thread's name (at most 15 characters are kept).
    explicit SerialQueue(std::string name);
    // Runs what is already queued, then joins the thread.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(std::function<void()> work);
    // Blocks until every item submitted before this call has run. Must not be called from the
    // queue's own thread.
    void flush();
    bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    void loop();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> items_;
    bool stopping_ = false;
    std::thread thread_;
};

void setCurrentThreadName(const std::string& name);

}  // namespace nimbrel
