#pragma once

// The application's one service for pinning: the pinned list and its persistence, pin, evict and
// check jobs over lists of paths run one path at a time through a warmup executor, the progress of
// every job, the cached percentage of the path being warmed, and a re-pin of the pinned paths
// (but those on the drive of a backend not chosen now) each time the drive reports itself healthy.
//
// Lives on the main queue: every member is called there, published state is written there. The
// script runs happen on workers and hand their results back to the main queue; at most
// maxConcurrentRuns of the jobs' runs are in flight at once, the others wait their turn in the
// order they came. A job is cancelled through its entry in jobTasks(), which stops the run in
// flight, or ends the job at once while it waits for its turn.

#include <cstdint>
#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "core/drive_mounter.hpp"
#include "core/observable.hpp"
#include "core/pinned_item.hpp"
#include "core/settings_store.hpp"
#include "pinning/warmup_executor.hpp"
#include "pinning/warmup_records.hpp"
#include "platform/main_executor.hpp"
#include "platform/serial_queue.hpp"

namespace nimbrel {

class MountCoordinator;

// How urgent a job's script runs are: utility for what the user asked for, background for the
// re-pin and the cached-percentage polls (their scripts run with a raised nice value).
enum class TaskPriority { utility, background };

// Lets the user choose files and folders on the drive (the application binds a file dialog that
// allows files and folders, several at once, and no new folders).
class PathPicker {
public:
    virtual ~PathPicker() = default;
    // Shows the picker starting in `directory`; calls `done` on the main queue with the chosen
    // paths in order, or none when the user cancelled.
    virtual void choosePaths(const std::string& title, const std::string& prompt,
                             const std::string& directory,
                             std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
};

// What the pin manager works with; shared() binds the process's instances.
struct PinManagerPorts {
    std::shared_ptr<const WarmupExecutor> executor;
    // The store that holds the pinned list (required).
    SettingsStore* settings = nullptr;
    // The drive's health; every delivery of healthy re-pins. None: no re-pin.
    const Observable<MountHealth>* health = nullptr;
    // The mount points of the drives of the backends not chosen now. The re-pin leaves out the
    // pinned paths under them: they stay pinned, and come back with their backend. Unset: none.
    std::function<std::vector<std::string>()> inactiveMountPoints;
    // The mounter of the active backend, asked on the main queue; its mountedURL() then runs on a
    // worker (it may run an outside program).
    std::function<std::shared_ptr<DriveMounter>()> activeMounter;
    std::shared_ptr<PathPicker> picker;
};

// The handle of a job's task: cancel() stops the job before its next path and ends the run in
// flight. Safe from any thread.
class JobTask {
public:
    explicit JobTask(std::shared_ptr<std::stop_source> stop) : stop_(std::move(stop)) {}
    void cancel() const { stop_->request_stop(); }
    bool isCancelled() const { return stop_->stop_requested(); }

private:
    std::shared_ptr<std::stop_source> stop_;
};

class PinManager {
public:
    static constexpr Clock::Duration pollInterval = std::chrono::seconds(2);
    // Changes to the pinned list within this long of the first unsaved one go to disk in one
    // write, so a burst of finished pins costs one settings write, not one per path.
    static constexpr Clock::Duration saveDelay = std::chrono::milliseconds(200);
    static constexpr Clock::Duration trimDelay = std::chrono::seconds(3);
    // Runs of pin, evict and check jobs in flight at once (each one a worker thread and a script
    // with its own warm-up threads); a job whose next path finds them all taken waits, and stays
    // queued until its first path starts.
    static constexpr std::size_t maxConcurrentRuns = 8;

    // Loads the pinned list and subscribes to the health.
    PinManager(MainExecutor& executor, PinManagerPorts ports);
    // Stops every job and poll; late results are dropped. Saves already asked for are written.
    ~PinManager();
    PinManager(const PinManager&) = delete;
    PinManager& operator=(const PinManager&) = delete;

    // The process-wide instance on the application's main queue, made by the first caller from
    // makeWarmupExecutor(), the shared coordinator and the shared settings; later callers must
    // pass the same executor.
    static PinManager& shared(MainExecutor& mainExecutor);
    // The ports of shared(): makeWarmupExecutor(), the shared settings, the coordinator's health
    // and active mounter; no picker yet.
    static PinManagerPorts portsFor(MountCoordinator& coordinator);

    // Published state.
    const Observable<std::vector<PinnedItem>>& pinned() const { return pinned_; }
    // Progress of every job started by this manager; entries are never removed.
    const Observable<std::map<std::string, WarmupProgress>>& progressByJob() const {
        return progressByJob_;
    }
    // For each path with a running job, the job started last for it.
    const Observable<std::map<std::string, std::string>>& pathJobs() const { return pathJobs_; }
    // The last cached percentage (0 to 100) learned for a path.
    const Observable<std::map<std::string, double>>& cachedRatioByPath() const {
        return cachedRatioByPath_;
    }

    // One entry per job whose task has not finished.
    const std::map<std::string, JobTask>& jobTasks() const { return jobTasks_; }
    const WarmupExecutor& executor() const { return *ports_.executor; }
    // The application binds its file dialog once its user interface exists.
    void setPathPicker(std::shared_ptr<PathPicker> picker) { ports_.picker = std::move(picker); }

    // Starts a job and returns its identifier (an upper-case UUID) at once. The paths are used as
    // given: not deduplicated, not normalised, not compared with the mount point. The job's task
    // starts from the main queue: until then it is queued.
    std::string startJob(WarmupVerb verb, std::vector<std::string> paths, TaskPriority priority);
    // The paths to act on for the given ones: the same paths (this drive has no proxy files).
    std::vector<std::string> expandPaths(std::vector<std::string> paths, bool includeProxies) const;
    // Forgets a pinned path and its cached percentage. A running pin job of the path does not
    // record it again.
    void removePinned(const std::string& path);
    // One check of the path; its summary updates cachedRatioByPath. `done` (if any) runs on the
    // main queue afterwards.
    void refreshCachedRatio(const std::string& path, std::function<void()> done = {});
    // Shows the picker at the mounted drive and starts a job for the chosen paths. Nothing when
    // the drive is not mounted or no picker is bound.
    void choosePathsAndPin(const std::string& title, const std::string& prompt);
    void choosePathsAndEvict(const std::string& title, const std::string& prompt);

    // Jobs the user started from the application's own entry points (the picker, the file
    // manager's entries, --pin/--evict): the observer hears of each, to tell the user of a failure.
    using UserJobObserver = std::function<void(const std::string& jobId, WarmupVerb verb)>;
    void setUserJobObserver(UserJobObserver observer) { userJobObserver_ = std::move(observer); }
    void userJobStarted(const std::string& jobId, WarmupVerb verb) {
        if (userJobObserver_) userJobObserver_(jobId, verb);
    }

    // Hands the pinned list to the saving thread at once if a change waits for its save, then
    // waits until every change so far has reached the settings store, or `limit` has passed.
    // True when everything is written. Main queue (or the main thread once its loop has ended):
    // for quit and tests.
    bool flushSaves(std::chrono::milliseconds limit = std::chrono::minutes(10));

private:
    struct Job;
    struct Poll;
    struct SaveState;

    void choosePathsAndRun(const std::string& title, const std::string& prompt, WarmupVerb verb);
    void runJob(const std::shared_ptr<Job>& job);
    void runNextPath(const std::shared_ptr<Job>& job);
    void startRun(const std::shared_ptr<Job>& job);
    // Starts waiting runs while there is room, and ends the waiting jobs that were cancelled.
    void startWaitingRuns();
    void finishPath(const std::shared_ptr<Job>& job, const ProcessResult& result);
    void finishJob(const std::shared_ptr<Job>& job);
    void startPoll(const std::shared_ptr<Job>& job, const std::string& path);
    void schedulePoll(const std::shared_ptr<Poll>& poll);
    void runPollCheck(const std::shared_ptr<Poll>& poll);
    void stopPoll(Job& job);
    void recordJobSuccess(Job& job, const std::string& path, std::optional<std::uint64_t> bytes);
    void handleHealthChange(const MountHealth& health);
    void repinAll();
    void setProgress(Job& job, WarmupProgress progress);
    void setCachedRatio(const std::string& path, double percent);
    // The pinned list has changed: it is written within saveDelay, with whatever else changes
    // meanwhile.
    void savePinned();
    void handOverSave();
    // Runs one script on a worker at `priority`; `onDone` runs on the main queue unless the
    // manager is gone.
    void runScript(WarmupVerb verb, std::string path, int threads, TaskPriority priority,
                   std::stop_token stop, std::function<void(ProcessResult)> onDone);

    MainExecutor& executor_;
    PinManagerPorts ports_;
    UserJobObserver userJobObserver_;

    Observable<std::vector<PinnedItem>> pinned_;
    Observable<std::map<std::string, WarmupProgress>> progressByJob_;
    Observable<std::map<std::string, std::string>> pathJobs_;
    Observable<std::map<std::string, double>> cachedRatioByPath_;

    std::map<std::string, JobTask> jobTasks_;
    std::map<std::string, std::shared_ptr<Job>> jobs_;
    // Job runs in flight, and the jobs waiting for room to run their next path, first come first.
    std::size_t runsInFlight_ = 0;
    std::deque<std::shared_ptr<Job>> waitingJobs_;
    // The re-pin job started last, so a new re-pin can cancel it while it still runs.
    std::optional<std::string> repinJob_;
    // Paths a user's pin has warmed since the last report of the mount's health: the mount that
    // a report of healthy is about served them already, so its re-pin leaves them out.
    std::set<std::string> pinnedSinceHealthReport_;
    Subscription healthSubscription_;
    // The save waiting for its delay to pass.
    std::optional<MainExecutor::TimerId> saveTimer_;
    // Returns the memory a burst of saves freed once no save has been handed over for a while.
    std::optional<MainExecutor::TimerId> trimTimer_;
    std::shared_ptr<SaveState> saveState_;
    SerialQueue saveQueue_{"pin-store"};
    // Posted callbacks check it, so none runs after the manager is gone.
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

// The last six non-empty lines of a failed run's output, joined with line feeds and redacted.
std::string failureTail(std::string_view output);

}  // namespace nimbrel
