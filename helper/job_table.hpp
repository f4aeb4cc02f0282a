#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.hpp"

namespace nimbrel {

// Starts a thread running `body`. Throws std::system_error when the process can get no more
// threads (a tight ulimit -u, for one); tests put in one that fails.
using ThreadStarter = std::function<std::jthread(std::function<void(std::stop_token)> body)>;
// The real one.
ThreadStarter systemThreadStarter();

// The helper's jobs by request id, shared by every connection (ids are unique across all of
// them), and the last moment of activity that the idle exit reads.
//
// A job's stop source is stored with its id in the same locked step that reserves the id, so a
// cancel or a closed connection that comes before the job's thread runs still reaches it.
class JobTable {
public:
    explicit JobTable(const Clock& clock = Clock::system(),
                      ThreadStarter startThread = systemThreadStarter());
    // Cancels every job and waits for the threads started with launch().
    ~JobTable();
    JobTable(const JobTable&) = delete;
    JobTable& operator=(const JobTable&) = delete;

    // Moves lastActivity to now; then takes `id` for a job with `stop`, unless the id is already
    // taken (false). The entry stays until finish(id).
    bool reserve(const std::string& id, std::stop_source stop);
    // The end of the id's job: removes the entry and moves lastActivity to now.
    void finish(const std::string& id);
    // Asks the job under `id` to stop; true when there is one. The entry stays.
    bool cancelJob(const std::string& id);
    // The stop source of the job under `id`, for a caller that must answer before it stops.
    std::optional<std::stop_source> stopSourceOf(const std::string& id) const;

    // Runs `job` on a thread of its own, owned by the table. Throws std::system_error when no
    // thread can be started; `job` is then dropped without running.
    void launch(std::function<void()> job);

    // A request being handled keeps the helper alive, even before it reaches the table.
    class RequestScope {
    public:
        explicit RequestScope(JobTable& table);
        ~RequestScope();
        RequestScope(const RequestScope&) = delete;
        RequestScope& operator=(const RequestScope&) = delete;

    private:
        JobTable& table_;
    };

    // No job, no request being handled, and more than `limit` since the last activity.
    bool isIdle(Clock::Duration limit) const;
    // Runs `action` with the table's lock held when the table is idle and `stillIdle` agrees;
    // nothing can reserve an id meanwhile. Returns whether it ran.
    bool runIfIdle(Clock::Duration limit, const std::function<bool()>& stillIdle,
                   const std::function<void()>& action);

    Clock::TimePoint lastActivity() const;
    std::size_t size() const;

private:
    struct State {
        std::map<std::string, std::stop_source> tasks;
        Clock::TimePoint lastActivity{};
        int requestsInFlight = 0;
    };
    bool idleLocked(Clock::Duration limit) const;
    void reapThreads();

    const Clock& clock_;
    const ThreadStarter startThread_;
    mutable std::mutex mutex_;
    State state_;

    std::mutex threadsMutex_;
    std::uint64_t nextThread_ = 0;
    std::map<std::uint64_t, std::jthread> threads_;
    std::vector<std::uint64_t> finishedThreads_;
};

}  // namespace nimbrel
