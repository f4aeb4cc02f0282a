#include "core/helper_request_rules.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "core/helper_protocol.hpp"
#include "core/paths.hpp"
#include "core/storage_launch_settings.hpp"
#include "platform/guarded.hpp"
#include "platform/once_slot.hpp"
#include "platform/serial_queue.hpp"
#include "platform/text_util.hpp"
#include "platform/utf8.hpp"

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

std::string joinPath(const std::string& folder, std::string_view name) {
    if (folder.empty()) return std::string(name);
    if (folder.back() == '/') return folder + std::string(name);
    return folder + "/" + std::string(name);
}

// The path with every existing component's links resolved; the components that do not exist
// are appended as they are. None when an existing entry cannot be resolved.
std::optional<std::string> resolveOnDisk(const std::string& standardized) {
    std::string existing = standardized;
    std::string rest;
    for (;;) {
        char buffer[PATH_MAX];
        if (::realpath(existing.c_str(), buffer)) {
            std::string resolved = buffer;
            if (rest.empty()) return resolved;
            return joinPath(resolved, rest);
        }
        struct stat st {};
        if (::lstat(existing.c_str(), &st) == 0) return std::nullopt;
        if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
        auto slash = existing.find_last_of('/');
        if (slash == std::string::npos || existing == "/") return std::nullopt;
        std::string last = existing.substr(slash + 1);
        rest = rest.empty() ? last : last + "/" + rest;
        existing = slash == 0 ? "/" : existing.substr(0, slash);
    }
}

// Lookups given up on while their thread was still inside the file system, one entry per
// thread. Never destroyed: a thread stuck in a drive that stopped answering may outlive
// everything else.
Guarded<std::multiset<std::string>>& abandonedLookups() {
    static auto* lookups = new Guarded<std::multiset<std::string>>();
    return *lookups;
}

}  // namespace

std::string standardizePath(std::string_view path) {
    std::vector<std::string_view> parts;
    for (auto part : splitNonEmpty(path, '/')) {
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (part != ".") {
            parts.push_back(part);
        }
    }
    if (parts.empty()) return "/";
    std::string out;
    for (auto part : parts) {
        out += '/';
        out += part;
    }
    return out;
}

bool isPathInside(std::string_view path, std::string_view folder) {
    if (path == folder) return true;
    if (folder == "/") return !path.empty() && path[0] == '/';
    return path.size() > folder.size() && path.substr(0, folder.size()) == folder &&
           path[folder.size()] == '/';
}

bool isMountedFolder(const std::string& folder) {
    struct stat own {};
    struct stat parent {};
    if (::stat(folder.c_str(), &own) != 0 || !S_ISDIR(own.st_mode)) return false;
    if (::stat((folder + "/..").c_str(), &parent) != 0) return false;
    return own.st_dev != parent.st_dev;
}

namespace {

// The mount point resolved, when it is a real folder with a file system mounted on it. The mount
// point itself is never followed: a link there (to "/", say) would widen the drive to wherever it
// points.
std::optional<std::string> mountedDriveFolder(const std::string& mountPoint,
                                              MountedFolderTest isMounted) {
    struct stat info {};
    if (mountPoint.empty() || ::lstat(mountPoint.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return std::nullopt;
    auto mount = resolveOnDisk(standardizePath(mountPoint));
    if (!mount || *mount == "/" || !isMounted(*mount)) return std::nullopt;
    return mount;
}

// resolvePathOnDrive's rule, telling a drive that is not mounted from a path that leads off it.
DriveLookup lookUpOnDisk(const std::string& path, const std::string& mountPoint,
                         MountedFolderTest isMounted) {
    using Outcome = DriveLookup::Outcome;
    if (path.empty() || path.front() != '/') return {Outcome::outside, {}};
    auto mount = mountedDriveFolder(mountPoint, isMounted);
    if (!mount) return {Outcome::notMounted, {}};
    auto resolved = resolveOnDisk(standardizePath(path));
    if (!resolved || !isPathInside(*resolved, *mount)) return {Outcome::outside, {}};
    return {Outcome::inside, std::move(*resolved)};
}

}  // namespace

std::optional<std::string> resolvePathOnDrive(const std::string& path,
                                              const std::string& mountPoint,
                                              MountedFolderTest isMounted) {
    auto found = lookUpOnDisk(path, mountPoint, isMounted);
    if (found.outcome != DriveLookup::Outcome::inside) return std::nullopt;
    return std::move(found.resolved);
}

DriveLookup lookUpPathOnDrive(const std::string& path, const std::string& mountPoint,
                              std::stop_token stop, MountedFolderTest isMounted,
                              std::chrono::milliseconds limit) {
    using Outcome = DriveLookup::Outcome;
    if (stop.stop_requested()) return {Outcome::cancelled, {}};
    const std::string key = mountPoint + '\0' + path;
    if (abandonedLookups().withLock([&](auto& keys) { return keys.count(key) > 0; }))
        return {Outcome::noAnswer, {}};
    // Shared with the lookup's thread, which may outlive this call. `finished` and `abandoned`
    // are guarded by the abandoned-lookups lock.
    struct Shared {
        OnceSlot<DriveLookup> result;
        bool finished = false;
        bool abandoned = false;
    };
    auto shared = std::make_shared<Shared>();
    std::thread([key, path, mountPoint, isMounted, shared] {
        setCurrentThreadName("NimbrelLookup");
        auto found = lookUpOnDisk(path, mountPoint, isMounted);
        abandonedLookups().withLock([&](auto& keys) {
            shared->finished = true;
            if (shared->abandoned) keys.erase(keys.find(key));
        });
        shared->result.set(std::move(found));
    }).detach();
    std::stop_callback onStop(stop, [shared] { shared->result.set({Outcome::cancelled, {}}); });
    auto found = shared->result.waitFor(limit);
    if (!found) {
        shared->result.set({Outcome::noAnswer, {}});
        found = shared->result.wait();  // the lookup or a cancel may have won just now
    }
    if (found->outcome == Outcome::noAnswer || found->outcome == Outcome::cancelled) {
        // The same lookup asked again while this one is stuck is refused at once, without
        // another thread.
        abandonedLookups().withLock([&](auto& keys) {
            if (shared->finished) return;
            shared->abandoned = true;
            keys.insert(key);
        });
    }
    return *found;
}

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
