#include "pinning/warmup_executor.hpp"

#include <system_error>

#include "core/helper_request_rules.hpp"
#include "core/paths.hpp"
#include "mount/juicefs_mounter.hpp"
#include "pinning/pin_paths.hpp"
#include "platform/uuid.hpp"

namespace nimbrel {

ProcessRunnerWarmupExecutor::ProcessRunnerWarmupExecutor(std::string scriptPath,
                                                         std::string mountPoint,
                                                         MountedFolderTest isMounted)
    : scriptPath_(std::move(scriptPath)), mountPoint_(std::move(mountPoint)), isMounted_(isMounted) {}

ProcessResult ProcessRunnerWarmupExecutor::run(WarmupVerb verb, const std::string& path,
                                               int threads, std::stop_token stop) const {
    // Only an absolute path under the drive reaches the script, so no caller can hand it an
    // option ("-x") or a folder elsewhere; nor one that a NUL cuts back to the drive itself.
    const std::string outside = "warmup path must be inside " + mountPoint_;
    if (path.empty() || path.front() != '/' || containsControlCharacter(path) ||
        !isUnderMount(path, mountPoint_))
        return {refusedStatus, outside};
    // A link in the bucket can lead a path under the drive anywhere: the path is resolved once,
    // and the script gets what it resolved to.
    DriveLookup found;
    try {
        found = lookUpPathOnDrive(normalizePath(path), mountPoint_, stop, isMounted_);
    } catch (const std::system_error& error) {
        return {std::nullopt, "couldn't look up " + path + ": " + error.code().message()};
    }
    switch (found.outcome) {
        case DriveLookup::Outcome::inside:
            break;
        case DriveLookup::Outcome::outside:
            return {refusedStatus, outside};
        case DriveLookup::Outcome::notMounted:
            return {refusedStatus, driveNotMountedText(mountPoint_)};
        case DriveLookup::Outcome::noAnswer:
            return {refusedStatus, "the drive did not answer within " +
                                       std::to_string(kDriveLookupLimit.count()) + " s"};
        case DriveLookup::Outcome::cancelled:
            return {std::nullopt, ProcessRunner::cancellationNote(scriptPath_)};
    }
    std::vector<std::string> arguments{std::string(scriptWord(verb)), std::move(found.resolved)};
    if (verb == WarmupVerb::pin) arguments.push_back(std::to_string(threads));
    const auto limit = verb == WarmupVerb::check ? checkTimeLimit : pinTimeLimit;
    // Nobody would read the result of a run that outlives the application.
    return ProcessRunner::run(scriptPath_, arguments, processEnvironment(), limit, stop,
                              ChildScope::endsWithUs);
}

HelperWarmupExecutor::HelperWarmupExecutor(std::shared_ptr<HelperClient> client,
                                           std::string mountPoint)
    : client_(std::move(client)), mountPoint_(std::move(mountPoint)) {}

HelperRequest HelperWarmupExecutor::makeRequest(WarmupVerb verb, const std::string& path,
                                                int threads) const {
    HelperRequest request;
    // The helper refuses an empty id, so a failed generator shows up as its refusal.
    request.id = randomUUID().value_or("");
    request.command = helperCommand(verb);
    request.environment = {{"NB_FSKIT_MOUNT", mountPoint_}};
    request.path = path;
    if (verb == WarmupVerb::pin) request.threads = threads;
    return request;
}

ProcessResult HelperWarmupExecutor::run(WarmupVerb verb, const std::string& path, int threads,
                                        std::stop_token stop) const {
    auto response = client_->run(makeRequest(verb, path, threads), stop);
    return {response.status, std::move(response.output)};
}

std::shared_ptr<const WarmupExecutor> makeWarmupExecutor() {
    const std::string mountPoint = JuiceFSMounter::shared()->mountPath();
    if (auto client = JuiceFSMounter::defaultHelperClient())
        return std::make_shared<HelperWarmupExecutor>(std::move(client), mountPoint);
    // Without a scripts folder the empty path names nothing and the run reports the failed launch.
    auto scripts = locateScriptsDirectory();
    return std::make_shared<ProcessRunnerWarmupExecutor>(
        scripts ? *scripts + "/" + kPinScriptFileName : std::string(), mountPoint);
}

}  // namespace nimbrel
