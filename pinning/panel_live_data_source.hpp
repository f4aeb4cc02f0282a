#pragma once

// The panel routes' view of the application: the drive's status from the mount coordinator, and
// pin and evict jobs, their progress and the pinned list from the pin manager.
//
// Everything the coordinator and the pin manager hold is read, and every job started, on the main
// queue. The rest happens off it, on one panel thread: the mount-table read behind "mounted" and
// the replies (where the router encodes its JSON). The active backend is followed on the main
// queue, which keeps a copy for the panel thread as it changes, so a status needs no main-queue
// hop (only until that copy exists, right after construction, it reads there).
//
// A status is answered at once, on the caller's thread, while what the last round learned still
// holds: the same active mounter, and no mount or unmount since (the kernel reports each one, see
// MountTableWatch). Otherwise it waits for a round on the panel thread. Status requests that
// arrive while a round runs wait for the next one, which then answers all of them: each answer is
// as fresh as the moment of its request, and a flood of requests costs one mount-table read per
// round, not per request.

#include <functional>
#include <memory>

#include "core/process_runner.hpp"
#include "pinning/panel_ipc_router.hpp"
#include "platform/main_executor.hpp"

namespace nimbrel {

class MountCoordinator;
class PinManager;

class LivePanelIPCDataSource final : public PanelIPCDataSource {
public:
    // `juiceFSEnvironment` gives a copy of the JuiceFS mounter's extra environment (taken under
    // its lock), where NB_PROFILE is read. The coordinator and the pin manager must outlive
    // every request.
    LivePanelIPCDataSource(MainExecutor& executor, MountCoordinator& coordinator, PinManager& pins,
                           std::function<Environment()> juiceFSEnvironment);

    // The application's: the shared coordinator, pin manager and JuiceFS mounter.
    static std::shared_ptr<LivePanelIPCDataSource> make(MainExecutor& mainExecutor);

    // Ends following the active backend, on the main queue.
    ~LivePanelIPCDataSource() override;
    LivePanelIPCDataSource(const LivePanelIPCDataSource&) = delete;
    LivePanelIPCDataSource& operator=(const LivePanelIPCDataSource&) = delete;

    void status(std::function<void(PanelStatusPayload)> reply) override;
    void pin(std::vector<std::string> paths, bool includeProxies,
             std::function<void(std::string)> reply) override;
    void evict(std::vector<std::string> paths, bool includeProxies,
               std::function<void(std::string)> reply) override;
    void progress(std::string jobId,
                  std::function<void(std::optional<WarmupProgress>)> reply) override;
    void pinned(std::function<void(std::vector<PinnedItem>)> reply) override;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// "archive", "live" or "media" from NB_PROFILE; "archive" for anything else or nothing.
std::string panelProfile(const Environment& juiceFSEnvironment);

}  // namespace nimbrel
