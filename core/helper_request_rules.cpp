#include "core/helper_request_rules.hpp"

#include <algorithm>

#include "core/helper_protocol.hpp"
#include "core/paths.hpp"
#include "core/storage_launch_settings.hpp"
#include "platform/text_util.hpp"

namespace nimbrel {

namespace {

// Every byte passes `allowed`. Any byte of a non-ASCII character fails the ASCII tests, so a
// byte-wise test gives the same verdict as a per-character one.
template <typename Pred>
bool allOf(std::string_view text, Pred allowed) {
    return std::all_of(text.begin(), text.end(), allowed);
}

bool oneOf(std::string_view value, std::initializer_list<std::string_view> choices) {
    return std::find(choices.begin(), choices.end(), value) != choices.end();
}

bool isValidCacheSize(std::string_view v) {
    if (v.size() > 9 || !allOf(v, isAsciiDigit)) return false;
    return v.find_first_not_of('0') != std::string_view::npos;
}

bool isValidCacheDir(std::string_view v) {
    if (v.empty() || v.front() != '/' || containsControlCharacter(v)) return false;
    auto parts = splitView(v, '/');
    return std::find(parts.begin(), parts.end(), "..") == parts.end();
}

bool isValidMeta(std::string_view v) {
    auto sep = v.find("://");
    if (sep == std::string_view::npos || sep == 0) return false;
    auto scheme = v.substr(0, sep);
    if (!allOf(scheme, [](char c) { return isAsciiLetter(c) || isAsciiDigit(c); })) return false;
    return v.find(' ') == std::string_view::npos;
}

bool isValidEndpoint(std::string_view v) {
    return !v.empty() && v.size() <= 255 && allOf(v, [](char c) {
        return isAsciiLetter(c) || isAsciiDigit(c) || c == '.' || c == ':' || c == '/' || c == '-';
    });
}

}  // namespace

bool isAllowedEnvironmentKey(std::string_view key) {
    return std::find(allowedEnvironmentKeys.begin(), allowedEnvironmentKeys.end(), key) !=
           allowedEnvironmentKeys.end();
}

bool isAllowedEnvironmentValue(std::string_view key, std::string_view value) {
    if (!isAllowedEnvironmentKey(key)) return false;
    if (value.empty() || value.size() > 2048 || !isValidUtf8(value)) return false;
    if (value.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) return false;

    if (key == "NB_PROFILE") return oneOf(value, {"archive", "live", "media"});
    if (key == "NB_PROVIDER") return storageProviderFromRaw(value).has_value();
    if (key == "NB_CACHE_SIZE_MIB") return isValidCacheSize(value);
    if (key == "NB_FSKIT_MOUNT") return isValidMountPoint(value);
    if (key == "NB_CACHE_DIR") return isValidCacheDir(value);
    if (key == "NB_META") return isValidMeta(value);
    if (key == "NB_ENDPOINT") return isValidEndpoint(value);
    if (key == "NB_REGION") return isValidRegion(value);
    if (key == "NB_BUCKET") return isValidBucket(value);
    return false;
}

bool isValidMountPoint(std::string_view path) {
    // The folder is our own user's, never taken from the request.
    const std::string prefix = volumesDirectory() + "/";
    if (path.substr(0, prefix.size()) != prefix) return false;
    auto name = path.substr(prefix.size());
    if (name.empty() || name == "." || name == "..") return false;
    return allOf(name, [](char c) {
        return isAsciiLetter(c) || isAsciiDigit(c) || c == '.' || c == '_' || c == '-';
    });
}

PartitionedEnvironment partitionEnvironment(const std::map<std::string, std::string>& environment) {
    PartitionedEnvironment result;
    for (const auto& [key, value] : environment) {
        if (isAllowedEnvironmentValue(key, value))
            result.accepted.emplace(key, value);
        else
            result.rejected.push_back(key);
    }
    std::sort(result.rejected.begin(), result.rejected.end());
    return result;
}

std::optional<std::string> codeSigningRequirement(
    const std::optional<std::string>& identifier,
    const std::optional<std::string>& teamIdentifier) {
    if (identifier && !allOf(*identifier, [](char c) {
            return isAsciiLetter(c) || isAsciiDigit(c) || c == '.' || c == '-';
        }))
        return std::nullopt;
    if (!teamIdentifier || teamIdentifier->size() != 10 ||
        !allOf(*teamIdentifier, [](char c) { return isAsciiUpper(c) || isAsciiDigit(c); }))
        return std::nullopt;
    std::string text;
    if (identifier) text += "identifier \"" + *identifier + "\" and ";
    text += "anchor apple generic and certificate leaf[subject.OU] = \"" + *teamIdentifier + "\"";
    return text;
}

}  // namespace nimbrel
