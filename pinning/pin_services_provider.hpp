#pragma once

// Pin and evict for files the user selected in a file manager. The file manager's entry runs
// `nimbrel-storage --pin FILE...` (or --evict); the running application hands the arguments
// (paths or "file:" URIs) here. The paths on the mounted drive become one job of the pin manager;
// otherwise the caller gets an error text back to show.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/drive_mounter.hpp"
#include "pinning/pin_manager.hpp"
#include "platform/main_executor.hpp"

namespace nimbrel {

class PinServicesProvider {
public:
    static constexpr const char* notMountedText = "Nimbrel Drive isn't mounted.";
    static constexpr const char* noFilesText = "No files were provided.";
    // Pinning needs the JuiceFS mount: with another backend active nothing is started.
    static constexpr const char* juiceFSOnlyText =
        "Available with the JuiceFS mount (Settings > Mount)";
    static constexpr const char* controlCharacterText =
        "Names with control characters can't be pinned or evicted.";
    // "Only files under <mount path> can be pinned or evicted."
    static std::string outsideMountText(const std::string& mountPath);
    // "Nothing was pinned: <path> doesn't exist." (or "... can't be read (<reason>).") for a path
    // on the drive that lstat failed on with `error`.
    static std::string missingPathText(WarmupVerb verb, const std::string& path, int error);

    // Called once with none when a job was started, or with the error text.
    using Completion = std::function<void(std::optional<std::string> error)>;

    // `activeMounter` is asked on the main queue; its mountedURL() runs on a worker.
    PinServicesProvider(MainExecutor& executor, PinManager& pinManager,
                        std::function<std::shared_ptr<DriveMounter>()> activeMounter);
    ~PinServicesProvider();
    PinServicesProvider(const PinServicesProvider&) = delete;
    PinServicesProvider& operator=(const PinServicesProvider&) = delete;

    // The process-wide provider over the shared coordinator and pin manager.
    static PinServicesProvider& shared(MainExecutor& mainExecutor);

    void pinInNimbrelDrive(std::vector<std::string> arguments, Completion done);
    void evictFromNimbrelDrive(std::vector<std::string> arguments, Completion done);

    // Main queue. The mount point first (unmounted: the first text, the arguments unread), then
    // the paths (serviceRequestPaths; none: the second text; any with a control character: the
    // whole request refused with controlCharacterText), then the ones under the mount point, in
    // order (none: the third text); paths outside are dropped without a word when one is inside.
    // Every path kept must be there (missingPathText for the first that is not, and no job).
    // `done` runs on the main queue.
    void handleServiceRequest(std::vector<std::string> arguments, WarmupVerb verb, Completion done);

private:
    MainExecutor& executor_;
    PinManager& pinManager_;
    std::function<std::shared_ptr<DriveMounter>()> activeMounter_;
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace nimbrel
