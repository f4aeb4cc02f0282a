#pragma once

#include <array>
#include <map>
#include <optional>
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
