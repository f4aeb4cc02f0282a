#include "core/paths.hpp"

#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/file_util.hpp"
#include "platform/peer_policy.hpp"

namespace nimbrel {

namespace {

std::string computeRealHome() {
    // getpwuid_r with a buffer sized from sysconf; the entry's home wins over $HOME.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result &&
        result->pw_dir && result->pw_dir[0] != '\0') {
        return result->pw_dir;
    }
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    return "/";
}

// `dir` with the links of the folders above it resolved; the last component stays as it is. The
// deepest folder above that exists is resolved, and the names below it that do not exist yet are
// kept. Unresolvable (no permission, a loop): `dir` as it is. `complete` tells whether every
// folder above existed, so that the answer stays right.
std::string resolveFoldersAbove(const std::string& dir, bool& complete) {
    complete = false;
    const auto slash = dir.find_last_of('/');
    if (slash == std::string::npos || dir == "/") return dir;
    std::string existing = slash == 0 ? "/" : dir.substr(0, slash);
    std::string rest = dir.substr(slash + 1);
    for (bool first = true;; first = false) {
        char buffer[PATH_MAX];
        if (::realpath(existing.c_str(), buffer)) {
            std::string resolved = buffer;
            if (resolved.back() != '/') resolved += '/';
            complete = first;
            return resolved + rest;
        }
        if (errno != ENOENT || existing == "/") return dir;
        const auto up = existing.find_last_of('/');
        rest = existing.substr(up + 1) + "/" + rest;
        existing = up == 0 ? "/" : existing.substr(0, up);
    }
}

// The volumes folder as resolved the first time each spelling of it was asked for, so every
// mount, table lookup and check of a run names it the same way, whatever becomes of a link above
// it later.
std::string resolvedVolumesDirectory(const std::string& dir) {
    static auto* mutex = new std::mutex;
    static auto* resolved = new std::map<std::string, std::string>;
    std::lock_guard lock(*mutex);
    if (auto it = resolved->find(dir); it != resolved->end()) return it->second;
    bool complete = false;
    std::string path = resolveFoldersAbove(dir, complete);
    if (complete) resolved->emplace(dir, path);
    return path;
}

}  // namespace

const std::string& realHomeDirectory() {
    // Never destroyed: worker threads may still ask while statics are torn down.
    static const std::string* home = new std::string(computeRealHome());
    return *home;
}

std::string configHomeDirectory() {
    std::string config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
        config = xdg;
    } else {
        const char* home = std::getenv("HOME");
        config = std::string(home && *home ? home : realHomeDirectory().c_str()) + "/.config";
    }
    while (config.size() > 1 && config.back() == '/') config.pop_back();
    return config;
}

std::string stateDirectory() {
    const auto& home = realHomeDirectory();
    if (!home.empty() && home.back() == '/') return home + ".nimbrel-storage";
    return home + "/.nimbrel-storage";
}

std::string volumesDirectory() {
    std::string dir;
    if (const char* over = std::getenv("NIMBREL_STORAGE_VOLUMES_DIR"); over && over[0] == '/') {
        dir = over;
    } else {
        dir = realHomeDirectory();
        if (dir.empty() || dir.back() != '/') dir += '/';
        dir += "Volumes";
    }
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // The mount table names a mount by its resolved path: a home under a linked folder (/home
    // linked to /var/home) or a linked home must not leave us looking for the drive under
    // another name than the one it is listed by. The volumes folder itself is not followed (a
    // link there is refused when a mount point is made).
    return resolvedVolumesDirectory(dir);
}

std::string volumePath(std::string_view name) {
    auto dir = volumesDirectory();
    if (dir != "/") dir += '/';
    dir += name;
    return dir;
}

std::optional<std::string> ownBinDirectory() {
    auto exe = ownExecutable();
    if (!exe) return std::nullopt;
    return parentDirectory(*exe);
}

std::optional<std::string> locateScriptsDirectory() {
    auto bin = ownBinDirectory();
    if (!bin) return std::nullopt;
    auto bundle = parentDirectory(*bin);
    if (bundle == "/") return std::string("/Resources/scripts");
    return bundle + "/Resources/scripts";
}

}  // namespace nimbrel
