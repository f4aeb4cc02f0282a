/*
 * Keeps the helper's jobs by request id and owns the threads that run them, as two separate
 * records with a mutex each. reserve and finish open and close an id's entry, while launch knows
 * nothing of ids and files each thread under a serial number. An ending thread only notes its
 * serial, and the next launch joins it. Idleness is judged from the entries, the requests in
 * flight and the last activity, not from the threads.
 */
#include "helper/job_table.hpp"

namespace nimbrel {

ThreadStarter systemThreadStarter() {
    return [](std::function<void(std::stop_token)> body) { return std::jthread(std::move(body)); };
}

JobTable::JobTable(const Clock& clock, ThreadStarter startThread)
    : clock_(clock), startThread_(std::move(startThread)) {
    // Idle time counts from construction, so a table that has had no request yet is not idle at
    // once.
    state_.lastActivity = clock_.now();
}

JobTable::~JobTable() {
    {
        std::lock_guard lock(mutex_);
        // Stops go out before the joins below, which would otherwise wait for jobs nobody has
        // asked to end.
        for (auto& [id, stop] : state_.tasks) stop.request_stop();
    }
    // Moved out and joined without threadsMutex_, because an ending thread takes that lock to note
    // its serial; joining under it would deadlock.
    std::map<std::uint64_t, std::jthread> threads;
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
    // emplace leaves an existing entry alone, so a duplicate id gets false and the first job keeps
    // its stop source.
    return state_.tasks.emplace(id, std::move(stop)).second;
}

void JobTable::finish(const std::string& id) {
    std::lock_guard lock(mutex_);
    state_.tasks.erase(id);
    state_.lastActivity = clock_.now();
}

bool JobTable::cancelJob(const std::string& id) {
    auto stop = stopSourceOf(id);
    if (!stop) return false;
    // Called after mutex_ is released: request_stop runs the registered stop callbacks on this
    // thread, and one that used the table would deadlock.
    stop->request_stop();
    return true;
}

std::optional<std::stop_source> JobTable::stopSourceOf(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = state_.tasks.find(id);
    if (it == state_.tasks.end()) return std::nullopt;
    // The copy shares its stop state with the stored one, so it still works after finish has
    // erased the entry.
    return it->second;
}

void JobTable::launch(std::function<void()> job) {
    // Comes before the lock because reapThreads takes threadsMutex_ itself.
    reapThreads();
    std::lock_guard lock(threadsMutex_);
    auto serial = nextThread_++;
    // Started under the lock, so the thread's own entry is in place before it can end.
    threads_.emplace(serial,
                     startThread_([this, serial, job = std::move(job)](std::stop_token) mutable {
                         job();
                         // Destroys what the job captured before the thread counts as finished,
                         // and outside the lock.
                         job = nullptr;
                         std::lock_guard done(threadsMutex_);
                         finishedThreads_.push_back(serial);
                     }));
}

void JobTable::reapThreads() {
    std::vector<std::jthread> finished;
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

// Leaves lastActivity alone, so a request that never reaches reserve holds off idleness only while
// it is in flight.
JobTable::RequestScope::~RequestScope() {
    std::lock_guard lock(table_.mutex_);
    --table_.state_.requestsInFlight;
}

// The caller holds mutex_. The comparison is strict: with a limit of 60 s, exactly 60 s is not yet
// idle.
bool JobTable::idleLocked(Clock::Duration limit) const {
    return state_.tasks.empty() && state_.requestsInFlight == 0 &&
           clock_.now() - state_.lastActivity > limit;
}

bool JobTable::isIdle(Clock::Duration limit) const {
    std::lock_guard lock(mutex_);
    return idleLocked(limit);
}

// Both callbacks run under mutex_, which is not recursive, so neither may call a method that locks
// it, such as size or isIdle. An empty stillIdle counts as agreement.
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
