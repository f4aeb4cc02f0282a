/*
 * Turns a client's request into the exact bash command, environment and timeout of one script run,
 * or throws the error that says why not. makeInvocation works on the request's text alone: id
 * first, then environment, then the arguments the command allows. checkResolvedWarmupPath is the
 * separate step that consults the drive, so it can block and belongs where waiting is acceptable.
 * tailOutput serves the other end of a run, cutting long output down to its last bytes.
 */
#include "helper/request_validation.hpp"

#include <optional>

#include "core/helper_request_rules.hpp"
#include "core/paths.hpp"
#include "platform/text_util.hpp"
#include "platform/utf8.hpp"

namespace nimbrel {

std::string defaultWarmupMountPoint() {
    return volumePath("NimbrelDrive");
}

HelperRequestError HelperRequestError::disallowedEnvironmentKey(std::string key) {
    // The text is built first because the return statement moves `key` into the payload before it
    // reaches the text.
    std::string text = "environment key " + key + " is not on the helper's allowlist";
    return {Kind::disallowedEnvironmentKey, std::move(key), 0, std::move(text)};
}

HelperRequestError HelperRequestError::invalidEnvironmentValue(std::string key) {
    std::string text = "environment value for " + key + " was rejected";
    return {Kind::invalidEnvironmentValue, std::move(key), 0, std::move(text)};
}

HelperRequestError HelperRequestError::pathOutsideMount(std::string mountPoint) {
    std::string text = "warmup path must be inside " + mountPoint;
    return {Kind::pathOutsideMount, std::move(mountPoint), 0, std::move(text)};
}

// The count has its own field, which operator== compares, so refusals of 0 and of 257 threads are
// different errors.
HelperRequestError HelperRequestError::invalidThreads(std::int64_t count) {
    return {Kind::invalidThreads,
            {},
            count,
            "threads must be 1-256 (got " + std::to_string(count) + ")"};
}

HelperRequestError HelperRequestError::unexpectedArgument(std::string name) {
    std::string text = name + " isn't accepted for this command";
    return {Kind::unexpectedArgument, std::move(name), 0, std::move(text)};
}

HelperRequestError HelperRequestError::invalidID() {
    return {Kind::invalidID, {}, 0, "request id must be 1-64 letters, digits or hyphens"};
}

HelperRequestError HelperRequestError::missingPath() {
    return {Kind::missingPath, {}, 0, "warmup needs an absolute path"};
}

HelperRequestError HelperRequestError::driveDidNotAnswer(std::chrono::seconds limit) {
    return {Kind::driveDidNotAnswer,
            {},
            limit.count(),
            "the drive did not answer within " + std::to_string(limit.count()) + " s"};
}

HelperRequestError HelperRequestError::driveNotMounted(std::string mountPoint) {
    std::string text = driveNotMountedText(mountPoint);
    return {Kind::driveNotMounted, std::move(mountPoint), 0, std::move(text)};
}

namespace {

struct CommandTraits {
    const char* script;
    const char* subcommand;
};

CommandTraits traitsOf(HelperCommand command) {
    switch (command) {
        case HelperCommand::mount:
            return {kMountScriptName, "mount"};
        case HelperCommand::unmount:
            return {kMountScriptName, "unmount"};
        case HelperCommand::forceUnmount:
            return {kMountScriptName, "force-unmount"};
        case HelperCommand::stopDaemons:
            return {kMountScriptName, "stop"};
        case HelperCommand::status:
            return {kMountScriptName, "status"};
        case HelperCommand::pids:
            return {kMountScriptName, "pids"};
        case HelperCommand::pin:
            return {kPinScriptName, "pin"};
        case HelperCommand::evict:
            return {kPinScriptName, "evict"};
        case HelperCommand::check:
            return {kPinScriptName, "check"};
    }
    // A value that matches no case above runs the status subcommand.
    return {kMountScriptName, "status"};
}

// Compares ASCII ranges directly, so the locale has no say and bytes of non-ASCII letters fail.
// "job-7" passes; "job_7", an empty id and one of 65 characters do not.
bool isValidID(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
        bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool isPassthroughKey(std::string_view key) {
    for (auto k : passthroughEnvironmentKeys)
        if (k == key) return true;
    return false;
}

// Adds a slash only where one is needed: "/opt/x" and "/opt/x/" both give "/opt/x/drive-pin.sh",
// and an empty folder leaves the bare name.
std::string joinPath(const std::string& folder, std::string_view name) {
    if (folder.empty()) return std::string(name);
    if (folder.back() == '/') return folder + std::string(name);
    return folder + "/" + std::string(name);
}

}  // namespace

bool isWarmup(HelperCommand command) {
    return command == HelperCommand::pin || command == HelperCommand::evict ||
           command == HelperCommand::check;
}

// Looks only at the request's own environment, not the helper's. A key that is present with an
// empty value is returned as it is, without falling back to the default.
std::string warmupMountPoint(const HelperRequest& request) {
    auto it = request.environment.find("NB_FSKIT_MOUNT");
    return it != request.environment.end() ? it->second : defaultWarmupMountPoint();
}

HelperInvocation makeInvocation(const HelperRequest& request, const std::string& scriptsDirectory,
                                const Environment& baseEnvironment) {
    if (!isValidID(request.id)) throw HelperRequestError::invalidID();

    Environment environment;
    // Keys of the helper's own environment that are not on the passthrough list are dropped
    // silently, whereas an unlisted key in the request below refuses the whole request.
    for (const auto& [key, value] : baseEnvironment)
        if (isPassthroughKey(key)) environment[key] = value;
    for (const auto& [key, value] : request.environment) {
        if (!isAllowedEnvironmentKey(key)) throw HelperRequestError::disallowedEnvironmentKey(key);
        if (!isAllowedEnvironmentValue(key, value))
            throw HelperRequestError::invalidEnvironmentValue(key);
        // Overwrites a passthrough value of the same name, so the request wins over the helper's
        // own environment.
        environment[key] = value;
    }
    // Set after both loops, so it replaces a PATH that came from either of them.
    environment["PATH"] = kScriptSearchPath;

    const auto traits = traitsOf(request.command);
    const std::string scriptPath = joinPath(scriptsDirectory, traits.script);
    std::vector<std::string> arguments{scriptPath, traits.subcommand};

    // Arguments the command has no use for are refused, not ignored. Presence is what counts: an
    // empty path or a thread count of 0 is refused here too.
    if (!isWarmup(request.command)) {
        if (request.path) throw HelperRequestError::unexpectedArgument("path");
        if (request.threads) throw HelperRequestError::unexpectedArgument("threads");
    } else {
        // Read after the environment loop, so a mount point named by the request has already
        // passed the value check.
        const std::string mountPoint = warmupMountPoint(request);
        const auto& path = request.path;
        // The order matters: the first character is read only once the path is known to exist and
        // not be empty. Relative paths and control characters get the same missingPath error.
        if (!path || path->empty() || (*path)[0] != '/' || containsControlCharacter(*path))
            throw HelperRequestError::missingPath();
        // The standardized form is both checked and passed on, so the script gets the very string
        // that was compared with the mount point. Symbolic links are not followed here;
        // checkResolvedWarmupPath deals with them.
        std::string standardized = standardizePath(*path);
        if (!isPathInside(standardized, mountPoint))
            throw HelperRequestError::pathOutsideMount(mountPoint);
        arguments.push_back(standardized);
        if (request.command == HelperCommand::pin) {
            // Only an absent count becomes 50. An explicit 0 stays 0 and is refused, while 1 and
            // 256 are both accepted.
            std::int64_t threads = request.threads.value_or(kDefaultPinThreads);
            if (threads < 1 || threads > 256) throw HelperRequestError::invalidThreads(threads);
            arguments.push_back(std::to_string(threads));
        } else if (request.threads) {
            throw HelperRequestError::unexpectedArgument("threads");
        }
    }

    return HelperInvocation{"/bin/bash", std::move(arguments), std::move(environment),
                            effectiveTimeoutSeconds(request), scriptPath};
}

std::string checkResolvedWarmupPath(const std::string& path, const std::string& mountPoint,
                                   MountedFolderTest isMounted) {
    auto resolved = resolvePathOnDrive(path, mountPoint, isMounted);
    // The same error as for a path whose text already lies outside, so a client cannot tell the
    // two checks apart by it.
    if (!resolved) throw HelperRequestError::pathOutsideMount(mountPoint);
    return *resolved;
}

// Output that fits is returned unchanged, without decoding. Otherwise the limit applies to the
// bytes kept, and the counting line comes on top. With "aéb" (4 bytes) and a limit of 2, start is
// 2, inside "é"; it moves to 3, so 3 bytes are reported dropped and "b" remains.
std::string tailOutput(std::string_view output, std::size_t limit) {
    const std::size_t n = output.size();
    if (n <= limit) return std::string(output);
    // Start on a character boundary: skip continuation bytes.
    std::size_t start = n - limit;
    while (start < n && isUtf8Continuation(output[start])) ++start;
    return "(" + std::to_string(start) + " bytes of earlier output dropped)\n" +
           decodeUtf8Lossy(output.substr(start));
}

}  // namespace nimbrel
