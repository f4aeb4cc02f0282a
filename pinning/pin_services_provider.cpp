#include "pinning/pin_services_provider.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/helper_request_rules.hpp"
#include "mount/mount_coordinator.hpp"
#include "mount/worker.hpp"
#include "pinning/pin_paths.hpp"

namespace nimbrel {

std::string PinServicesProvider::outsideMountText(const std::string& mountPath) {
    return "Only files under " + mountPath + " can be pinned or evicted.";
}

std::string PinServicesProvider::missingPathText(WarmupVerb verb, const std::string& path,
                                                 int error) {
    std::string text = verb == WarmupVerb::evict ? "Nothing was evicted: " : "Nothing was pinned: ";
    if (error == ENOENT || error == ENOTDIR) return text + path + " doesn't exist.";
    return text + path + " can't be read (" + std::strerror(error) + ").";
}

namespace {

struct CheckedRequest {
    std::optional<std::string> error;
    std::vector<std::string> paths;
};

// What can be told before a job starts: the drive is mounted, the paths are on it and they are
// there. Later failures are the job's to tell.
CheckedRequest checkRequest(const std::optional<std::string>& mountPath,
                            const std::vector<std::string>& arguments, WarmupVerb verb) {
    using P = PinServicesProvider;
    if (!mountPath) return {P::notMountedText, {}};
    auto paths = serviceRequestPaths(arguments);
    if (!paths || paths->empty()) return {P::noFilesText, {}};
    if (std::any_of(paths->begin(), paths->end(), containsControlCharacter))
        return {P::controlCharacterText, {}};
    std::vector<std::string> kept;
    for (auto& path : *paths)
        if (isUnderMount(path, *mountPath)) kept.push_back(std::move(path));
    if (kept.empty()) return {P::outsideMountText(*mountPath), {}};
    for (const auto& path : kept) {
        // lstat: a link is looked at, not followed off the drive.
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) return {P::missingPathText(verb, path, errno), {}};
    }
    return {std::nullopt, std::move(kept)};
}

}  // namespace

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
    // The mount check and the look at each path may wait on the drive: both run on a worker.
    runOnWorker(
        executor_,
        [mounter, arguments = std::move(arguments), verb](std::stop_token) {
            return checkRequest(mounter->mountedURL(), arguments, verb);
        },
        [this, alive = std::weak_ptr<char>(alive_), verb,
         done = std::move(done)](WorkResult<CheckedRequest> result) {
            if (!alive.lock()) return;
            if (!result.ok()) return done(notMountedText);
            auto& checked = result.value();
            if (checked.error) return done(std::move(checked.error));
            pinManager_.userJobStarted(
                pinManager_.startJob(verb, std::move(checked.paths), TaskPriority::utility), verb);
            done(std::nullopt);
        });
}

}  // namespace nimbrel
