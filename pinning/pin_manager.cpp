#include "pinning/pin_manager.hpp"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "core/helper_request_rules.hpp"
#include "core/mount_log.hpp"
#include "core/output_tail.hpp"
#include "mount/worker.hpp"
#include "pinning/pin_paths.hpp"
#include "pinning/pin_script_output.hpp"
#include "platform/uuid.hpp"

namespace nimbrel {

namespace {

// The nice value of background script runs; children inherit it from the worker thread.
constexpr int kBackgroundNice = 10;

void applyPriority(TaskPriority priority) {
    if (priority != TaskPriority::background) return;
    const auto tid = static_cast<id_t>(::gettid());
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, tid);
    // Lowering our own priority always succeeds; if it does not, the run goes on as it is.
    if (errno == 0 && current < kBackgroundNice)
        (void)::setpriority(PRIO_PROCESS, tid, kBackgroundNice);
}

std::string newJobIdentifier() {
    if (auto uuid = randomUUID()) return *uuid;
    // The kernel's generator failed: still unique within the process, still the UUID form.
    static std::atomic<std::uint64_t> counter{0};
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012llX",
                  static_cast<unsigned long long>(++counter));
    return text;
}

// Each save builds the whole list anew and lets go of the one before; the allocator keeps what
// was freed, scattered among live blocks, for reuse. Once the saving thread has caught up, at
// most every few seconds (`always`: now), those pages go back to the system. Two managers'
// saving threads racing here cost at most one more trim.
void releaseFreedMemory(bool always = false) {
#ifdef __GLIBC__
    static std::atomic<std::int64_t> last{0};
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
    if (!always && now - last.load() < 3) return;
    last = now;
    ::malloc_trim(0);
#else
    (void)always;
#endif
}

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

}  // namespace

std::string failureTail(std::string_view output) {
    return outputTail(output, 6);
}

struct PinManager::Poll {
    std::string jobId;
    std::string path;
    // Until the path's run has returned; a check result after that is dropped.
    bool active = true;
    std::optional<MainExecutor::TimerId> timer;
    std::shared_ptr<std::stop_source> checkStop;
};

struct PinManager::Job {
    std::string id;
    WarmupVerb verb = WarmupVerb::pin;
    std::vector<std::string> paths;
    TaskPriority priority = TaskPriority::utility;
    std::shared_ptr<std::stop_source> stop = std::make_shared<std::stop_source>();
    std::size_t next = 0;
    std::ptrdiff_t done = 0;
    std::uint64_t bytes = 0;
    std::optional<std::string> failure;
    // Paths removed from the pinned list while this job ran: its success does not add them back.
    std::set<std::string> removed;
    std::shared_ptr<Poll> poll;
    // While the job waits for its turn to run a path: a cancel ends the wait at once.
    std::optional<std::stop_callback<std::function<void()>>> wakeOnCancel;
    // The job's entry in progressByJob, which is never removed.
    std::map<std::string, WarmupProgress>::iterator progress;
};

PinManager::PinManager(MainExecutor& executor, PinManagerPorts ports)
    : executor_(executor), ports_(std::move(ports)), saveState_(std::make_shared<SaveState>()) {
    if (!ports_.executor || !ports_.settings)
        throw std::invalid_argument("PinManager needs an executor and a settings store");
    pinned_.set(ports_.settings->loadPinnedItems());
    if (ports_.health) {
        // Each delivery of healthy re-pins, also one that repeats the value before it.
        healthSubscription_ = ports_.health->subscribeToEveryDelivery(
            [this](const MountHealth& health) { handleHealthChange(health); });
    }
}

PinManager::~PinManager() {
    // The saving thread writes what it is handed before the queue ends.
    if (saveTimer_) handOverSave();
    if (trimTimer_) executor_.cancel(*trimTimer_);
    healthSubscription_.reset();
    alive_.reset();
    for (auto& job : waitingJobs_) job->wakeOnCancel.reset();
    waitingJobs_.clear();
    for (auto& [id, job] : jobs_) {
        job->stop->request_stop();
        stopPoll(*job);
    }
}

std::string PinManager::startJob(WarmupVerb verb, std::vector<std::string> paths,
                                 TaskPriority priority) {
    auto job = std::make_shared<Job>();
    job->id = newJobIdentifier();
    job->verb = verb;
    job->paths = std::move(paths);
    job->priority = priority;

    const auto total = static_cast<std::ptrdiff_t>(job->paths.size());
    progressByJob_.modify([&](std::map<std::string, WarmupProgress>& all) {
        WarmupProgress queued{WarmupJobState::queued(), 0, total, 0, {}};
        job->progress = all.insert_or_assign(job->id, std::move(queued)).first;
        return true;
    });
    if (!job->paths.empty()) {
        pathJobs_.modify([&](std::map<std::string, std::string>& pathJobs) {
            for (const auto& path : job->paths) pathJobs[path] = job->id;
            return true;
        });
    }

    jobTasks_.emplace(job->id, JobTask(job->stop));
    jobs_.emplace(job->id, job);
    executor_.post([this, alive = std::weak_ptr<char>(alive_), job] {
        if (alive.lock()) runJob(job);
    });
    return job->id;
}

std::vector<std::string> PinManager::expandPaths(std::vector<std::string> paths,
                                                 bool /*includeProxies*/) const {
    return paths;
}

void PinManager::runJob(const std::shared_ptr<Job>& job) {
    // Nothing to run: running and ended in one step, without waiting for a turn.
    if (job->paths.empty() || job->stop->stop_requested()) {
        auto progress = job->progress->second;
        progress.state = WarmupJobState::running();
        setProgress(*job, std::move(progress));
        finishJob(job);
        return;
    }
    runNextPath(job);
}

void PinManager::runNextPath(const std::shared_ptr<Job>& job) {
    if (job->stop->stop_requested() || job->next == job->paths.size()) {
        finishJob(job);
        return;
    }
    // A job that comes back for its next path goes behind those already waiting.
    if (runsInFlight_ < maxConcurrentRuns && waitingJobs_.empty()) {
        startRun(job);
        return;
    }
    // The cancel may come from any thread; the wait ends on the main queue. The executor outlives
    // the manager, and the callback is gone before the manager is.
    job->wakeOnCancel.emplace(
        job->stop->get_token(),
        std::function<void()>([&executor = executor_, alive = std::weak_ptr<char>(alive_), this] {
            executor.post([alive, this] {
                if (alive.lock()) startWaitingRuns();
            });
        }));
    waitingJobs_.push_back(job);
}

void PinManager::startRun(const std::shared_ptr<Job>& job) {
    if (job->progress->second.state.kind == WarmupJobState::Kind::queued) {
        auto progress = job->progress->second;
        progress.state = WarmupJobState::running();
        setProgress(*job, std::move(progress));
    }
    ++runsInFlight_;
    const std::string& path = job->paths[job->next];
    startPoll(job, path);
    runScript(job->verb, path, kPinThreads, job->priority, job->stop->get_token(),
              [this, job](ProcessResult result) {
                  --runsInFlight_;
                  finishPath(job, result);
                  startWaitingRuns();
              });
}

void PinManager::startWaitingRuns() {
    std::vector<std::shared_ptr<Job>> cancelled;
    std::erase_if(waitingJobs_, [&](const std::shared_ptr<Job>& job) {
        if (!job->stop->stop_requested()) return false;
        cancelled.push_back(job);
        return true;
    });
    for (const auto& job : cancelled) {
        job->wakeOnCancel.reset();
        finishJob(job);
    }
    while (runsInFlight_ < maxConcurrentRuns && !waitingJobs_.empty()) {
        auto job = std::move(waitingJobs_.front());
        waitingJobs_.pop_front();
        job->wakeOnCancel.reset();
        startRun(job);
    }
}

void PinManager::finishPath(const std::shared_ptr<Job>& job, const ProcessResult& result) {
    stopPoll(*job);
    const std::string& path = job->paths[job->next];
    auto summary = parseWarmupOutput(result.output);
    if (summary) job->bytes = saturatingAdd(job->bytes, summary->bytes);
    if (result.status == 0) {
        ++job->done;
        recordJobSuccess(*job, path,
                         summary ? std::optional<std::uint64_t>(summary->bytes) : std::nullopt);
    } else {
        const std::string tail = failureTail(result.output);
        job->failure = result.status ? tail : path + ": timed out";
        MountLog::write("pin-manager: " + std::string(scriptWord(job->verb)) + " failed for " +
                        MountLog::singleLine(path) + ": " + tail);
    }
    setProgress(*job, WarmupProgress{WarmupJobState::running(),
                                     job->done,
                                     static_cast<std::ptrdiff_t>(job->paths.size()),
                                     job->bytes,
                                     {}});
    ++job->next;
    runNextPath(job);
}

void PinManager::finishJob(const std::shared_ptr<Job>& job) {
    WarmupJobState state = job->stop->stop_requested() ? WarmupJobState::cancelled()
                           : job->failure              ? WarmupJobState::failed(*job->failure)
                                                       : WarmupJobState::done();
    setProgress(*job, WarmupProgress{std::move(state),
                                     job->done,
                                     static_cast<std::ptrdiff_t>(job->paths.size()),
                                     job->bytes,
                                     {}});
    pathJobs_.modify([&](std::map<std::string, std::string>& pathJobs) {
        bool changed = false;
        for (const auto& path : job->paths) {
            auto it = pathJobs.find(path);
            if (it != pathJobs.end() && it->second == job->id) {
                pathJobs.erase(it);
                changed = true;
            }
        }
        return changed;
    });
    jobTasks_.erase(job->id);
    jobs_.erase(job->id);
}

void PinManager::startPoll(const std::shared_ptr<Job>& job, const std::string& path) {
    job->poll = std::make_shared<Poll>();
    job->poll->jobId = job->id;
    job->poll->path = path;
    schedulePoll(job->poll);
}

void PinManager::schedulePoll(const std::shared_ptr<Poll>& poll) {
    poll->timer =
        executor_.postAfter(pollInterval, [this, alive = std::weak_ptr<char>(alive_), poll] {
            if (!alive.lock() || !poll->active) return;
            poll->timer.reset();
            runPollCheck(poll);
        });
}

void PinManager::runPollCheck(const std::shared_ptr<Poll>& poll) {
    poll->checkStop = std::make_shared<std::stop_source>();
    runScript(WarmupVerb::check, poll->path, 0, TaskPriority::background,
              poll->checkStop->get_token(), [this, poll](ProcessResult result) {
                  // The path's run has ended: its percent would show on the next path.
                  if (!poll->active) return;
                  if (auto summary = parseCheckOutput(result.output)) {
                      progressByJob_.modify([&](std::map<std::string, WarmupProgress>& all) {
                          auto it = all.find(poll->jobId);
                          if (it == all.end() || it->second.cachedRatio == summary->percent)
                              return false;
                          it->second.cachedRatio = summary->percent;
                          return true;
                      });
                      setCachedRatio(poll->path, summary->percent);
                  }
                  schedulePoll(poll);
              });
}

void PinManager::stopPoll(Job& job) {
    auto poll = std::exchange(job.poll, nullptr);
    if (!poll) return;
    poll->active = false;
    if (poll->timer) executor_.cancel(*poll->timer);
    if (poll->checkStop) poll->checkStop->request_stop();
}

void PinManager::recordJobSuccess(Job& job, const std::string& path,
                                  std::optional<std::uint64_t> bytes) {
    if (job.verb == WarmupVerb::check) return;
    if (job.verb == WarmupVerb::pin && job.removed.count(path)) return;
    if (job.verb == WarmupVerb::evict) {
        pinnedSinceHealthReport_.erase(path);
    } else if (job.priority != TaskPriority::background) {
        pinnedSinceHealthReport_.insert(path);
    }
    // In place: the list may hold many thousands of items, and a finished path touches one.
    pinned_.modify([&](std::vector<PinnedItem>& items) {
        if (job.verb == WarmupVerb::evict) {
            return std::erase_if(items, [&](const PinnedItem& item) { return item.path == path; }) >
                   0;
        }
        auto it = std::find_if(items.begin(), items.end(),
                               [&](const PinnedItem& item) { return item.path == path; });
        if (it == items.end()) {
            items.push_back(PinnedItem{path, DateClock::now(), bytes});
            return true;
        }
        if (!bytes || it->bytes == bytes) return false;
        it->bytes = bytes;
        return true;
    });
    // An evict of a path that is not pinned saves the unchanged list all the same.
    savePinned();
}

void PinManager::removePinned(const std::string& path) {
    pinned_.modify([&](std::vector<PinnedItem>& items) {
        return std::erase_if(items, [&](const PinnedItem& item) { return item.path == path; }) > 0;
    });
    savePinned();
    if (cachedRatioByPath_.get().count(path)) {
        cachedRatioByPath_.modify(
            [&](std::map<std::string, double>& ratios) { return ratios.erase(path) > 0; });
    }
    for (auto& [id, job] : jobs_) {
        if (job->verb == WarmupVerb::pin &&
            std::find(job->paths.begin(), job->paths.end(), path) != job->paths.end())
            job->removed.insert(path);
    }
}

void PinManager::refreshCachedRatio(const std::string& path, std::function<void()> done) {
    runScript(WarmupVerb::check, path, 0, TaskPriority::utility, {},
              [this, path, done = std::move(done)](ProcessResult result) {
                  if (auto summary = parseCheckOutput(result.output))
                      setCachedRatio(path, summary->percent);
                  if (done) done();
              });
}

void PinManager::choosePathsAndPin(const std::string& title, const std::string& prompt) {
    choosePathsAndRun(title, prompt, WarmupVerb::pin);
}

void PinManager::choosePathsAndEvict(const std::string& title, const std::string& prompt) {
    choosePathsAndRun(title, prompt, WarmupVerb::evict);
}

void PinManager::choosePathsAndRun(const std::string& title, const std::string& prompt,
                                   WarmupVerb verb) {
    if (!ports_.activeMounter || !ports_.picker) return;
    auto mounter = ports_.activeMounter();
    if (!mounter) return;
    nimbrel::runOnWorker(
        executor_, [mounter](std::stop_token) { return mounter->mountedURL(); },
        [this, alive = std::weak_ptr<char>(alive_), title, prompt,
         verb](WorkResult<std::optional<std::string>> result) {
            if (!alive.lock() || !result.ok()) return;
            auto url = result.value();
            if (!url) return;
            ports_.picker->choosePaths(
                title, prompt, *url,
                [this, alive, verb](std::optional<std::vector<std::string>> paths) {
                    if (!alive.lock() || !paths) return;
                    // A file may be named so on disk, but such a name would be cut short or
                    // split on its way to the script and the log: the choice is refused whole.
                    if (std::any_of(paths->begin(), paths->end(), containsControlCharacter)) {
                        MountLog::write(
                            "pin-manager: refused the chosen items: a name holds a "
                            "control character");
                        return;
                    }
                    userJobStarted(startJob(verb, std::move(*paths), TaskPriority::utility), verb);
                });
        });
}

void PinManager::handleHealthChange(const MountHealth& health) {
    if (health.kind != MountHealth::Kind::healthy) {
        pinnedSinceHealthReport_.clear();
        return;
    }
    // Delivered on the main queue after the change, like every delivery of the health.
    executor_.post([this, alive = std::weak_ptr<char>(alive_)] {
        if (alive.lock()) repinAll();
    });
}

void PinManager::repinAll() {
    // A path a user pinned while this report was on its way (a pin right after the drive was
    // opened, say) is warm on the mount it reports on: one pin, one run of the script. A path on
    // the drive of another backend (pinned before a switch) can't be warmed from this one.
    const auto elsewhere =
        ports_.inactiveMountPoints ? ports_.inactiveMountPoints() : std::vector<std::string>();
    auto onOtherDrive = [&](const std::string& path) {
        return std::any_of(elsewhere.begin(), elsewhere.end(),
                           [&](const std::string& point) { return isUnderMount(path, point); });
    };
    std::vector<std::string> paths;
    for (const auto& item : pinned_.get())
        if (!pinnedSinceHealthReport_.count(item.path) && !onOtherDrive(item.path))
            paths.push_back(item.path);
    pinnedSinceHealthReport_.clear();
    if (paths.empty()) return;
    MountLog::write("pin-manager: mount healthy, re-pinning " + std::to_string(paths.size()) +
                    " item(s)");
    // A drive that recovers again and again must not stack full warm-ups of the same paths.
    if (repinJob_) {
        if (auto it = jobTasks_.find(*repinJob_); it != jobTasks_.end()) it->second.cancel();
    }
    repinJob_ = startJob(WarmupVerb::pin, std::move(paths), TaskPriority::background);
}

// The map only grows (every job's entry stays): each change is made in place, through the job's
// own entry, and published as it is, so that a job's updates cost the same after a hundred
// thousand jobs as at first.
void PinManager::setProgress(Job& job, WarmupProgress progress) {
    progressByJob_.modify([&](std::map<std::string, WarmupProgress>&) {
        if (job.progress->second == progress) return false;
        job.progress->second = std::move(progress);
        return true;
    });
}

void PinManager::setCachedRatio(const std::string& path, double percent) {
    cachedRatioByPath_.modify([&](std::map<std::string, double>& ratios) {
        auto [it, added] = ratios.try_emplace(path, percent);
        if (added) return true;
        if (it->second == percent) return false;
        it->second = percent;
        return true;
    });
}

// Saving: the main queue hands the newest list to the saving thread at most once per saveDelay;
// the saving thread writes only the newest list it holds, so changes that arrive while a write
// runs go to disk together in the next one.
struct PinManager::SaveState {
    std::mutex mutex;
    std::condition_variable written;
    std::optional<std::vector<PinnedItem>> waiting;
    bool writing = false;
    std::uint64_t handedOver = 0;
    std::uint64_t done = 0;
};

void PinManager::savePinned() {
    if (saveTimer_) return;
    saveTimer_ = executor_.postAfter(saveDelay, [this, alive = std::weak_ptr<char>(alive_)] {
        if (!alive.lock()) return;
        saveTimer_.reset();
        handOverSave();
    });
}

void PinManager::handOverSave() {
    if (saveTimer_) {
        executor_.cancel(*saveTimer_);
        saveTimer_.reset();
    }
    bool start = false;
    {
        std::lock_guard lock(saveState_->mutex);
        saveState_->waiting = pinned_.get();
        ++saveState_->handedOver;
        start = !std::exchange(saveState_->writing, true);
    }
    // The saves' own trim is spaced out, so the last one of a burst may find it too soon: once
    // the burst is over, what it freed goes back all the same.
    if (trimTimer_) executor_.cancel(*trimTimer_);
    trimTimer_ = executor_.postAfter(trimDelay, [this, alive = std::weak_ptr<char>(alive_)] {
        if (!alive.lock()) return;
        trimTimer_.reset();
        saveQueue_.async([] { releaseFreedMemory(/*always=*/true); });
    });
    if (!start) return;
    saveQueue_.async([state = saveState_, settings = ports_.settings] {
        for (;;) {
            std::vector<PinnedItem> items;
            std::uint64_t generation = 0;
            {
                std::lock_guard lock(state->mutex);
                if (!state->waiting) {
                    state->writing = false;
                    break;
                }
                items = std::move(*state->waiting);
                state->waiting.reset();
                generation = state->handedOver;
            }
            settings->savePinnedItems(items);
            {
                std::lock_guard lock(state->mutex);
                state->done = generation;
            }
            state->written.notify_all();
        }
        releaseFreedMemory();
    });
}

bool PinManager::flushSaves(std::chrono::milliseconds limit) {
    if (saveTimer_) handOverSave();
    std::unique_lock lock(saveState_->mutex);
    return saveState_->written.wait_for(lock, limit,
                                        [&] { return saveState_->done == saveState_->handedOver; });
}

void PinManager::runScript(WarmupVerb verb, std::string path, int threads, TaskPriority priority,
                           std::stop_token stop, std::function<void(ProcessResult)> onDone) {
    nimbrel::runOnWorker(
        executor_,
        [executor = ports_.executor, verb, path = std::move(path), threads, priority,
         stop](std::stop_token) {
            applyPriority(priority);
            return executor->run(verb, path, threads, stop);
        },
        [alive = std::weak_ptr<char>(alive_),
         onDone = std::move(onDone)](WorkResult<ProcessResult> result) {
            if (!alive.lock()) return;
            onDone(result.ok() ? std::move(result.value())
                               : ProcessResult{std::nullopt, errorDescription(result.error())});
        });
}

}  // namespace nimbrel
