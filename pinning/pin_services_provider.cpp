#include "pinning/pin_services_provider.hpp"

#include <algorithm>

#include "core/helper_request_rules.hpp"
#include "mount/mount_coordinator.hpp"
#include "mount/worker.hpp"
#include "pinning/pin_paths.hpp"

namespace nimbrel {

std::string PinServicesProvider::outsideMountText(const std::string& mountPath) {
    return "Only files under " + mountPath + " can be pinned or evicted.";
}

PinServicesProvider::PinServicesProvider(
    MainExecutor& executor, PinManager& pinManager,
    std::function<std::shared_ptr<DriveMounter>()> activeMounter)
    : executor_(executor), pinManager_(pinManager), activeMounter_(std::move(activeMounter)) {}

PinServicesProvider::~PinServicesProvider() = default;

PinServicesProvider& PinServicesProvider::shared(MainExecutor& mainExecutor) {
    // Kept for the life of the process, like the services it drives.
    static PinServicesProvider* const instance = [&] {
        auto& coordinator = MountCoordinator::shared(mainExecutor);
        return new PinServicesProvider(mainExecutor, PinManager::shared(mainExecutor),
                                       [&coordinator] { return coordinator.activeMounter(); });
    }();
    return *instance;
}

void PinServicesProvider::pinInNimbrelDrive(std::vector<std::string> arguments, Completion done) {
    handleServiceRequest(std::move(arguments), WarmupVerb::pin, std::move(done));
}

void PinServicesProvider::evictFromNimbrelDrive(std::vector<std::string> arguments,
                                                Completion done) {
    handleServiceRequest(std::move(arguments), WarmupVerb::evict, std::move(done));
}

void PinServicesProvider::handleServiceRequest(std::vector<std::string> arguments, WarmupVerb verb,
                                               Completion done) {
    auto mounter = activeMounter_ ? activeMounter_() : nullptr;
    if (!mounter) {
        done(notMountedText);
        return;
    }
    // With the WebDAV bridge the pin script would only fail later, in the log: refuse at once.
    if (mounter->backend() != MountBackend::juicefsFSKit) {
        done(juiceFSOnlyText);
        return;
    }
    runOnWorker(
        executor_, [mounter](std::stop_token) { return mounter->mountedURL(); },
        [this, alive = std::weak_ptr<char>(alive_), arguments = std::move(arguments), verb,
         done = std::move(done)](WorkResult<std::optional<std::string>> result) {
            if (!alive.lock()) return;
            std::optional<std::string> mountPath;
            if (result.ok()) mountPath = result.value();
            if (!mountPath) return done(notMountedText);
            auto paths = serviceRequestPaths(arguments);
            if (!paths || paths->empty()) return done(noFilesText);
            if (std::any_of(paths->begin(), paths->end(), containsControlCharacter))
                return done(controlCharacterText);
            std::vector<std::string> kept;
            for (auto& path : *paths)
                if (isUnderMount(path, *mountPath)) kept.push_back(std::move(path));
            if (kept.empty()) return done(outsideMountText(*mountPath));
            pinManager_.userJobStarted(
                pinManager_.startJob(verb, std::move(kept), TaskPriority::utility), verb);
            done(std::nullopt);
        });
}

}  // namespace nimbrel
