#pragma once

// What the WebDAV drive's real-mount suites share: the drive as the product mounts it on a test
// bridge, the rclone processes left serving it, and a look at the mount log.

#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "mount/webdav/webdav_drive.hpp"
#include "tests/support/test_processes.hpp"
#include "tests/support/test_support.hpp"

namespace nimbrel::test {

inline const std::string kWebDAVMountPoint = NB_TEST_VOLUMES "/127.0.0.1";

// The drive on `bridge`, as the product mounts it, with its write cache in `cache` and what it
// keeps aside in `unsent`.
inline WebDAVDriveConfig webDAVDriveOn(const RcloneWebDAVServer& bridge, const std::string& cache,
                                       const std::string& unsent) {
    WebDAVDriveConfig config;
    config.bridgePort = bridge.port();
    config.rclonePath = *findProgram("rclone");
    config.mountTable.viewerUid = 0;
    config.cacheDirectory = cache;
    config.unsentFilesDirectory = unsent;
    config.tls = bridge.tls().client();
    return config;
}

// The rclone processes serving the drive's mount point, by their command line: what a test's end
// kills.
inline std::vector<pid_t> webDAVMountDaemons() {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmdline = readFile(entry.path() / "cmdline");
        if (cmdline.find(std::string("mount") + '\0') != std::string::npos &&
            cmdline.find('\0' + kWebDAVMountPoint + '\0') != std::string::npos)
            found.push_back(std::stoi(name));
    }
    return found;
}

// Whether one of `lines` starts with `start`.
inline bool hasLine(const std::vector<std::string>& lines, const std::string& start) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.starts_with(start); });
}

}  // namespace nimbrel::test
