#include "pinning/panel_live_data_source.hpp"

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "mount/juicefs_mounter.hpp"
#include "mount/mount_coordinator.hpp"
#include "mount/mount_table.hpp"
#include "pinning/pin_manager.hpp"
#include "platform/serial_queue.hpp"

namespace nimbrel {

namespace {

// The panel's thread off the main queue. Kept for the life of the process: replies may still be
// on their way when a data source goes.
SerialQueue& panelQueue() {
    static SerialQueue* const queue = new SerialQueue("panel-ipc");
    return *queue;
}

std::string_view backendName(MountBackend backend) {
    switch (backend) {
        case MountBackend::webdavBridge:
            return "webdav";
        case MountBackend::juicefsFSKit:
            return "fskit";
        case MountBackend::nativeFSKit:
            return "native";
    }
    return "webdav";
}

}  // namespace

std::string panelProfile(const Environment& juiceFSEnvironment) {
    auto it = juiceFSEnvironment.find("NB_PROFILE");
    if (it != juiceFSEnvironment.end() &&
        (it->second == "archive" || it->second == "live" || it->second == "media"))
        return it->second;
    return "archive";
}

struct LivePanelIPCDataSource::State : std::enable_shared_from_this<State> {
    State(MainExecutor& executor, MountCoordinator& coordinator, PinManager& pins,
          std::function<Environment()> juiceFSEnvironment)
        : executor(executor),
          coordinator(coordinator),
          pins(pins),
          juiceFSEnvironment(std::move(juiceFSEnvironment)) {}

    using StatusBatch = std::vector<std::function<void(PanelStatusPayload)>>;

    struct ActiveDrive {
        MountBackend backend;
        std::shared_ptr<DriveMounter> mounter;
    };

    // On the main queue: keeps `active` equal to the coordinator's active backend and mounter.
    // The copy changes within the same main-queue step as the backend does.
    void followActiveBackend() {
        activeSubscription = coordinator.activeBackend().subscribe(
            [weak = weak_from_this()](const MountBackend& backend) {
                auto self = weak.lock();
                if (!self) return;
                ActiveDrive drive{backend, self->coordinator.activeMounter()};
                std::lock_guard lock(self->activeMutex);
                self->active = std::move(drive);
            });
    }

    // The status at hand, without a hop: the active drive is known, the last round asked its
    // mounter and found nothing mounted, and the mount table has not changed since. The profile is
    // read afresh. None: a round has to gather it.
    std::optional<PanelStatusPayload> statusAtHand() {
        std::optional<std::string> mountPoint;
        MountBackend backend;
        std::uint64_t generation;
        {
            std::lock_guard lock(activeMutex);
            if (!active || !asked || asked->backend != active->backend ||
                asked->mounter != active->mounter)
                return std::nullopt;
            backend = asked->backend;
            generation = asked->generation;
            mountPoint = asked->mountPoint;
        }
        if (mountTable.generation() != generation) return std::nullopt;
        // A mount can die without the table changing (its server process ends): a mounted
        // answer is looked at again.
        if (mountPoint) return std::nullopt;
        return makeStatus(backend, std::move(mountPoint));
    }

    PanelStatusPayload makeStatus(MountBackend backend, std::optional<std::string> mountPoint) {
        PanelStatusPayload status;
        status.backend = backendName(backend);
        status.mountPoint = std::move(mountPoint);
        status.mounted = status.mountPoint.has_value();
        status.profile = panelProfile(juiceFSEnvironment ? juiceFSEnvironment() : Environment{});
        return status;
    }

    // Gathers one status for every request waiting when the round starts.
    void startStatusRound() {
        StatusBatch batch;
        {
            std::lock_guard lock(statusMutex);
            batch.swap(statusWaiting);
        }
        std::optional<ActiveDrive> drive;
        {
            std::lock_guard lock(activeMutex);
            drive = active;
        }
        if (drive) return gather(std::move(batch), drive->backend, std::move(drive->mounter));
        executor.post([self = shared_from_this(), batch = std::move(batch)]() mutable {
            self->gather(std::move(batch), self->coordinator.activeBackend().get(),
                         self->coordinator.activeMounter());
        });
    }

    // The rest of a round, on the panel thread.
    void gather(StatusBatch batch, MountBackend backend, std::shared_ptr<DriveMounter> mounter) {
        panelQueue().async([self = shared_from_this(), batch = std::move(batch), backend,
                            mounter = std::move(mounter)] {
            // Taken before the mounter looks: a change meanwhile makes this answer stale at once.
            const std::uint64_t generation = self->mountTable.generation();
            auto mountPoint = mounter ? mounter->mountedURL() : std::nullopt;
            {
                std::lock_guard lock(self->activeMutex);
                self->asked = AskedMounter{backend, mounter, generation, mountPoint};
            }
            PanelStatusPayload status = self->makeStatus(backend, std::move(mountPoint));
            // The requests that came in meanwhile get their round going before these
            // answers are encoded, so it does not wait for them.
            bool more;
            {
                std::lock_guard lock(self->statusMutex);
                more = !self->statusWaiting.empty();
                self->statusRunning = more;
            }
            if (more) self->startStatusRound();
            for (auto& reply : batch) reply(status);
        });
    }

    // Runs `work` on the main queue and hands its result to `reply` on the panel thread.
    template <class T>
    void onMain(std::function<T(State&)> work, std::function<void(T)> reply) {
        executor.post([self = shared_from_this(), work = std::move(work),
                       reply = std::move(reply)]() mutable {
            T result = work(*self);
            panelQueue().async([reply = std::move(reply), result = std::move(result)]() mutable {
                reply(std::move(result));
            });
        });
    }

    std::string startJob(WarmupVerb verb, std::vector<std::string> paths, bool includeProxies) {
        return pins.startJob(verb, pins.expandPaths(std::move(paths), includeProxies),
                             TaskPriority::utility);
    }

    MainExecutor& executor;
    MountCoordinator& coordinator;
    PinManager& pins;
    const std::function<Environment()> juiceFSEnvironment;

    std::mutex statusMutex;
    StatusBatch statusWaiting;
    bool statusRunning = false;

    // What a round last learned from a mounter, and the mount table's generation then.
    struct AskedMounter {
        MountBackend backend;
        std::shared_ptr<DriveMounter> mounter;
        std::uint64_t generation = 0;
        std::optional<std::string> mountPoint;
    };

    MountTableWatch& mountTable = MountTableWatch::of(MountTableSource{}.mountInfoPath);

    std::mutex activeMutex;
    std::optional<ActiveDrive> active;
    std::optional<AskedMounter> asked;
    // Main queue only.
    Subscription activeSubscription;
};

LivePanelIPCDataSource::LivePanelIPCDataSource(MainExecutor& executor,
                                               MountCoordinator& coordinator, PinManager& pins,
                                               std::function<Environment()> juiceFSEnvironment)
    : state_(std::make_shared<State>(executor, coordinator, pins, std::move(juiceFSEnvironment))) {
    // Made on the main queue (at start, before the loop runs), the active drive is known at once,
    // so the first status round needs no turn of the loop.
    if (executor.isMainThread()) {
        state_->followActiveBackend();
        return;
    }
    executor.post([weak = std::weak_ptr<State>(state_)] {
        if (auto state = weak.lock()) state->followActiveBackend();
    });
}

LivePanelIPCDataSource::~LivePanelIPCDataSource() {
    // Rounds still on their way keep the state; the subscription ends where it began.
    MainExecutor& executor = state_->executor;
    executor.post([state = std::move(state_)] { state->activeSubscription.reset(); });
}

std::shared_ptr<LivePanelIPCDataSource> LivePanelIPCDataSource::make(MainExecutor& mainExecutor) {
    return std::make_shared<LivePanelIPCDataSource>(
        mainExecutor, MountCoordinator::shared(mainExecutor), PinManager::shared(mainExecutor),
        [] { return JuiceFSMounter::shared()->extraEnvironment(); });
}

void LivePanelIPCDataSource::status(std::function<void(PanelStatusPayload)> reply) {
    if (auto status = state_->statusAtHand()) return reply(std::move(*status));
    bool start;
    {
        std::lock_guard lock(state_->statusMutex);
        state_->statusWaiting.push_back(std::move(reply));
        start = !state_->statusRunning;
        state_->statusRunning = true;
    }
    if (start) state_->startStatusRound();
}

void LivePanelIPCDataSource::pin(std::vector<std::string> paths, bool includeProxies,
                                 std::function<void(std::string)> reply) {
    state_->onMain<std::string>(
        [paths = std::move(paths), includeProxies](State& s) mutable {
            return s.startJob(WarmupVerb::pin, std::move(paths), includeProxies);
        },
        std::move(reply));
}

void LivePanelIPCDataSource::evict(std::vector<std::string> paths, bool includeProxies,
                                   std::function<void(std::string)> reply) {
    state_->onMain<std::string>(
        [paths = std::move(paths), includeProxies](State& s) mutable {
            return s.startJob(WarmupVerb::evict, std::move(paths), includeProxies);
        },
        std::move(reply));
}

void LivePanelIPCDataSource::progress(std::string jobId,
                                      std::function<void(std::optional<WarmupProgress>)> reply) {
    state_->onMain<std::optional<WarmupProgress>>(
        [jobId = std::move(jobId)](State& s) -> std::optional<WarmupProgress> {
            const auto& progress = s.pins.progressByJob().get();
            auto it = progress.find(jobId);
            if (it == progress.end()) return std::nullopt;
            return it->second;
        },
        std::move(reply));
}

void LivePanelIPCDataSource::pinned(std::function<void(std::vector<PinnedItem>)> reply) {
    state_->onMain<std::vector<PinnedItem>>([](State& s) { return s.pins.pinned().get(); },
                                            std::move(reply));
}

}  // namespace nimbrel
