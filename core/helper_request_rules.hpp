#pragma once

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text_util.hpp"

namespace nimbrel {

// The only environment keys a helper request may carry, in declaration order. Membership is an
// exact, case-sensitive comparison.
inline constexpr std::array<std::string_view, 9> allowedEnvironmentKeys = {
    "NB_PROFILE",  "NB_META",     "NB_CACHE_DIR", "NB_CACHE_SIZE_MIB", "NB_FSKIT_MOUNT",
    "NB_PROVIDER", "NB_ENDPOINT", "NB_REGION",    "NB_BUCKET",
};

bool isAllowedEnvironmentKey(std::string_view key);


// True when `key` is allowlisted and `value` passes that key's rule: 1 to 2048 bytes of valid
// UTF-8, no line feed, carriage return or NUL, then the key's own rule (for the paths,
// NB_CACHE_DIR and NB_FSKIT_MOUNT: no control character at all).
bool isAllowedEnvironmentValue(std::string_view key, std::string_view value);

// The volumes folder (volumesDirectory()), "/" and one plain name of ASCII letters, digits, ".", "_" and "-"; not "."
// or "..".
bool isValidMountPoint(std::string_view path);

// Absolute path with "//" and "." reduced, ".." resolved against the component before it and no
// trailing "/".
std::string standardizePath(std::string_view path);

// Whether `path` is `folder` or lies beneath it (both standardized).
bool isPathInside(std::string_view path, std::string_view folder);

// Whether `folder` (links resolved) has a file system mounted on it: it lies on another device
// than its parent folder. The root folder never has.
bool isMountedFolder(const std::string& folder);
using MountedFolderTest = bool (*)(const std::string& folder);

// The one rule for a path a pin script may be run on, whoever runs it. The mount point must be a
// real folder, not a symbolic link, with a file system mounted on it (`isMounted`); the path,
// every link of the part that exists resolved, must be that folder (resolved) or lie beneath it.
// Returns the resolved path, which is what the script gets: a link changed after this check
// cannot send the run elsewhere. None when the rule fails or a part of the path cannot be
// resolved (a dangling link, a loop, no permission). Blocks while the drive does not answer.
std::optional<std::string> resolvePathOnDrive(const std::string& path,
                                              const std::string& mountPoint,
                                              MountedFolderTest isMounted = isMountedFolder);
// Why a pin path was refused when the drive itself is not mounted.
inline std::string driveNotMountedText(const std::string& mountPoint) {
    return "the drive is not mounted at " + mountPoint;
}

// How long a pin path's lookup on disk may take: the drive probe's limit.
inline constexpr std::chrono::seconds kDriveLookupLimit{5};

struct DriveLookup {
    // outside: the drive is mounted and the path does not lead into it; notMounted: the drive
    // itself is not mounted, wherever the path leads.
    enum class Outcome { inside, outside, notMounted, noAnswer, cancelled };
    Outcome outcome = Outcome::outside;
    // The resolved path, when inside.
    std::string resolved;
};

// resolvePathOnDrive on a thread of its own, waited for at most `limit` or until `stop`. A lookup
// that never returns cannot be interrupted: its thread is left behind, and the same lookup asked
// again while it is stuck gets noAnswer at once instead of another thread. Throws
// std::system_error when no thread can be started.
DriveLookup lookUpPathOnDrive(const std::string& path, const std::string& mountPoint,
                              std::stop_token stop, MountedFolderTest isMounted = isMountedFolder,
                              std::chrono::milliseconds limit = kDriveLookupLimit);

struct PartitionedEnvironment {
    std::map<std::string, std::string> accepted;
    // Keys only, never their values; ascending byte order.
    std::vector<std::string> rejected;
    bool operator==(const PartitionedEnvironment&) const = default;
};

// Splits an environment into the part that may be sent to the helper and the keys that may not.
PartitionedEnvironment partitionEnvironment(const std::map<std::string, std::string>& environment);

// The signing requirement text of the original platform, kept as a pure function so both sides
// share one definition: none when `identifier` holds anything but ASCII letters, digits, "."
// and "-", or when `teamIdentifier` is not ten upper-case ASCII letters or digits. On Linux the
// peer policy (platform/peer_policy.hpp) is what is enforced.
std::optional<std::string> codeSigningRequirement(const std::optional<std::string>& identifier,
                                                  const std::optional<std::string>& teamIdentifier);

}  // namespace nimbrel
