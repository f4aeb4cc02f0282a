/*
 * Runs posted tasks on a fixed set of threads and writes log lines to syslog or a descriptor.
 * post() queues a task under the mutex and wakes one thread, whose loop() takes it from the front.
 * Destruction sets the stop flag under that mutex, wakes all threads and joins them.
 */
#include "fsext/extension_runtime.hpp"

#include <pthread.h>
#include <signal.h>
#include <syslog.h>

#include <algorithm>

#include "platform/file_util.hpp"
#include "platform/serial_queue.hpp"

namespace nimbrel {

unsigned TaskPool::defaultThreadCount() {
    // hardware_concurrency() may return 0 when the count is unknown, which gives 2 here; 8 gives
    // 8.
    return std::max(2u, std::thread::hardware_concurrency());
}

TaskPool::TaskPool(unsigned threads) {
    // New threads inherit the signal mask of the thread that makes them.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
        for (unsigned i = 0; i < std::max(1u, threads); ++i) {
            threads_.emplace_back([this] {
                setCurrentThreadName("nb-fs-task");
                loop();
            });
        }
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        {
            // No destructor runs for a constructor that throws, and destroying a joinable
            // std::thread terminates the program, so threads already started are stopped and
            // joined here.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_) t.join();
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

TaskPool::~TaskPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
}

void TaskPool::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void TaskPool::loop() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
            // Testing the queue, not the flag, lets queued tasks still run after a stop.
            if (tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Runs unlocked, so a task can itself call post() without deadlock.
        task();
    }
}

SyslogExtensionLog::SyslogExtensionLog() {
    // openlog() may keep this pointer rather than a copy, so the ident must have static lifetime.
    openlog(kExtensionLogSubsystem, LOG_PID, LOG_USER);
}

SyslogExtensionLog::~SyslogExtensionLog() {
    closelog();
}

void SyslogExtensionLog::info(std::string_view category, std::string_view message) {
    // A string_view need not end in NUL, so its length goes in as the precision.
    syslog(LOG_INFO, "%.*s: %.*s", static_cast<int>(category.size()), category.data(),
           static_cast<int>(message.size()), message.data());
}

void StreamExtensionLog::info(std::string_view category, std::string_view message) {
    std::string line;
    // The 3 covers the colon, space and newline.
    line.reserve(category.size() + message.size() + 3);
    line.append(category).append(": ").append(message).push_back('\n');
    writeAll(fd_, line);  // a log line that cannot be written is dropped
}

}  // namespace nimbrel
