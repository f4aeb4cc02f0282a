#include "core/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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
    return dir;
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
