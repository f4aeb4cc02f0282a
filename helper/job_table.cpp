#include "helper/job_table.hpp"

namespace nimbrel {

JobTable::JobTable(const Clock& clock) : clock_(clock) {
    state_.lastActivity = clock_.now();
}

JobTable::~JobTable() {
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, stop] : state_.tasks) stop.request_stop();
    }
    std::map<std::uint64_t, std::thread> threads;
    {
        std::lock_guard lock(threadsMutex_);
        threads.swap(threads_);
        finishedThreads_.clear();
    }
    for (auto& [serial, thread] : threads)
        if (thread.joinable()) thread.join();
}

bool JobTable::reserve(const std::string& id, std::stop_source stop) {
    std::lock_guard lock(mutex_);
    state_.lastActivity = clock_.now();
    return state_.tasks.emplace(id, std::move(stop)).second;
}

void JobTable::finish(const std::string& id) {
    std::lock_guard lock(mutex_);
    state_.tasks.erase(id);
    state_.lastActivity = clock_.now();
}

bool JobTable::cancelJob(const std::string& id) {
    std::stop_source stop;
    {
        std::lock_guard lock(mutex_);
        auto it = state_.tasks.find(id);
        if (it == state_.tasks.end()) return false;
        stop = it->second;
    }
    stop.request_stop();
    return true;
}

void JobTable::launch(std::function<void()> job) {
    reapThreads();
    std::lock_guard lock(threadsMutex_);
    auto serial = nextThread_++;
    threads_.emplace(serial, std::thread([this, serial, job = std::move(job)]() mutable {
                         job();
                         job = nullptr;
                         std::lock_guard done(threadsMutex_);
                         finishedThreads_.push_back(serial);
                     }));
}

void JobTable::reapThreads() {
    std::vector<std::thread> finished;
    {
        std::lock_guard lock(threadsMutex_);
        for (auto serial : finishedThreads_) {
            auto it = threads_.find(serial);
            if (it == threads_.end()) continue;
            finished.push_back(std::move(it->second));
            threads_.erase(it);
        }
        finishedThreads_.clear();
    }
    for (auto& thread : finished) thread.join();
}

JobTable::RequestScope::RequestScope(JobTable& table) : table_(table) {
    std::lock_guard lock(table_.mutex_);
    ++table_.state_.requestsInFlight;
}

JobTable::RequestScope::~RequestScope() {
    std::lock_guard lock(table_.mutex_);
    --table_.state_.requestsInFlight;
}

bool JobTable::idleLocked(Clock::Duration limit) const {
    return state_.tasks.empty() && state_.requestsInFlight == 0 &&
           clock_.now() - state_.lastActivity > limit;
}

bool JobTable::isIdle(Clock::Duration limit) const {
    std::lock_guard lock(mutex_);
    return idleLocked(limit);
}

bool JobTable::runIfIdle(Clock::Duration limit, const std::function<bool()>& stillIdle,
                         const std::function<void()>& action) {
    std::lock_guard lock(mutex_);
    if (!idleLocked(limit) || (stillIdle && !stillIdle())) return false;
    action();
    return true;
}

Clock::TimePoint JobTable::lastActivity() const {
    std::lock_guard lock(mutex_);
    return state_.lastActivity;
}

std::size_t JobTable::size() const {
    std::lock_guard lock(mutex_);
    return state_.tasks.size();
}

}  // namespace nimbrel
