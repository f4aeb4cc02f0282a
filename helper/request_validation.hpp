#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "core/helper_protocol.hpp"
#include "core/helper_request_rules.hpp"
#include "core/process_runner.hpp"

namespace nimbrel {

// Why the helper refuses to turn a request into a script run. The text goes back to the client
// and into the log; it names an environment key, never its value.
class HelperRequestError : public std::exception {
public:
    enum class Kind {
        disallowedEnvironmentKey,
        invalidEnvironmentValue,
        pathOutsideMount,
        invalidThreads,
        unexpectedArgument,
        invalidID,
        missingPath,
        driveDidNotAnswer,
        driveNotMounted,
    };

    static HelperRequestError disallowedEnvironmentKey(std::string key);
    static HelperRequestError invalidEnvironmentValue(std::string key);
    static HelperRequestError pathOutsideMount(std::string mountPoint);
    static HelperRequestError invalidThreads(std::int64_t count);
    // `name` is "path" or "threads".
    static HelperRequestError unexpectedArgument(std::string name);
    static HelperRequestError invalidID();
    static HelperRequestError missingPath();
    // The warmup path's lookup on disk did not end within `limit`.
    static HelperRequestError driveDidNotAnswer(std::chrono::seconds limit);
    static HelperRequestError driveNotMounted(std::string mountPoint);

    Kind kind() const { return kind_; }
    const std::string& description() const { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }
    bool operator==(const HelperRequestError& other) const {
        return kind_ == other.kind_ && payload_ == other.payload_ && count_ == other.count_;
    }

private:
    HelperRequestError(Kind kind, std::string payload, std::int64_t count, std::string text)
        : kind_(kind), payload_(std::move(payload)), count_(count), text_(std::move(text)) {}

    Kind kind_;
    std::string payload_;
    std::int64_t count_ = 0;
    std::string text_;
};

// One validated script run.
struct HelperInvocation {
    std::string executable;              // always "/bin/bash"
    std::vector<std::string> arguments;  // script path, subcommand, the command's arguments
    Environment environment;             // the script's complete environment
    std::int64_t timeoutSeconds = 1;     // 1 ... the command's cap
    std::string scriptPath;              // the same string as arguments[0]
    bool operator==(const HelperInvocation&) const = default;
};

// The keys copied from the helper's own environment into every script's.
inline constexpr std::array<std::string_view, 7> passthroughEnvironmentKeys = {
    "HOME", "USER", "LOGNAME", "TMPDIR", "LANG", "LC_ALL", "LC_CTYPE",
};

inline constexpr const char* kMountScriptName = "drive-mount-fskit.sh";
inline constexpr const char* kPinScriptName = "drive-pin.sh";
// The JuiceFS mount point in our own volumes folder.
std::string defaultWarmupMountPoint();
inline constexpr std::int64_t kDefaultPinThreads = 50;
inline constexpr std::size_t kReplyOutputLimit = 65536;
// How long a warmup path's lookup on disk may take: the drive probe's limit.
inline constexpr std::chrono::seconds kWarmupLookupLimit = kDriveLookupLimit;

// The three "warmup." commands.
bool isWarmup(HelperCommand command);

// Checks a request and builds its script run; throws HelperRequestError at the first check that
// fails. Touches no file.
HelperInvocation makeInvocation(const HelperRequest& request, const std::string& scriptsDirectory,
                                const Environment& baseEnvironment);

// The mount point a warmup request works under: its NB_FSKIT_MOUNT, else the default.
std::string warmupMountPoint(const HelperRequest& request);

// A path inside the mount point can still lead out of it through a symbolic link in the bucket:
// resolvePathOnDrive's rule, throwing pathOutsideMount(mountPoint) when it fails. Returns the
// resolved path, the one the script is given. Blocks for as long as the drive does not answer.
std::string checkResolvedWarmupPath(const std::string& path, const std::string& mountPoint,
                                    MountedFolderTest isMounted = isMountedFolder);

// The output when it fits in `limit` bytes; else its last bytes, cut at a character boundary,
// after a line counting the dropped bytes.
std::string tailOutput(std::string_view output, std::size_t limit);

}  // namespace nimbrel
