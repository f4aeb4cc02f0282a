#pragma once

// How juicefs is started when the bundle has no mount script: the mount configuration with its
// defaults under the state folder, the juicefs argument list, and the launch record that says
// which keychain items become which environment keys of the juicefs process.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/storage_launch_settings.hpp"

namespace nimbrel {

struct JuiceFSMountConfig {
    std::string metaURL;
    std::string mountPoint;
    std::string volumeName;
    std::string cacheDir;
    std::int64_t cacheSizeMiB = 10240;
    std::optional<std::string> logPath;
    // juicefs detaches and keeps serving the mount as a daemon.
    bool daemonize = true;

    bool operator==(const JuiceFSMountConfig&) const = default;

    // The defaults for the real home folder `home`: everything under home + "/.nimbrel-storage".
    static JuiceFSMountConfig defaultConfig(const std::string& home);

    // Throws DriveMountError::invalidMountPoint(mountPoint) unless the mount point is a folder
    // directly under the volumes folder and neither it nor the volume name holds a space.
    void validate() const;

    // The juicefs command line, without the program: "mount", the metadata URL and the mount
    // point, then the options.
    std::vector<std::string> arguments() const;
};

// The metadata URL without its password, and the password (percent-decoded when it decodes).
std::pair<std::string, std::optional<std::string>> splitMetaPassword(std::string_view metaURL);

// The default configuration with the overrides the extra environment may hold: NB_META,
// NB_CACHE_DIR and NB_CACHE_SIZE_MIB (only when it is a whole 64-bit number).
JuiceFSMountConfig configWithOverrides(const std::string& home,
                                       const std::map<std::string, std::string>& extra);

struct JuiceFSFallbackLaunch {
    std::vector<std::string> arguments;
    // Fixed entries: AWS_REGION when the settings have a region.
    std::map<std::string, std::string> environment;
    // Environment key -> keychain account of each secret to fetch.
    std::map<std::string, std::string> secretAccounts;
    std::optional<std::string> metaPassword;
    // For the log line only.
    std::string bucketURL;

    bool operator==(const JuiceFSFallbackLaunch&) const = default;
};

// Throws StorageLaunchSettings::Invalid when the settings are rejected.
JuiceFSFallbackLaunch makeFallbackLaunch(const JuiceFSMountConfig& config,
                                         const StorageLaunchSettings& settings);

}  // namespace nimbrel
