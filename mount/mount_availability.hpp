#pragma once

// Whether the JuiceFS backend can be used on this host: a snapshot of the facts that decide it
// and the user-facing reasons that block it.
//
// On Linux the backend needs the kernel's FUSE (a /dev/fuse we can open for reading and writing,
// and fusermount3 or fusermount to mount as an ordinary user) and an installed juicefs. On macOS
// the facts are the OS version, Apple silicon, macFUSE and its FSKit module; a Linux snapshot
// never consults them and never names them. HostFacts says where the facts are read from; tests
// inject facts and fixture programs.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"

namespace nimbrel {

enum class FSKitExtensionState { notFound, enabled, disabled, unknown };

// Which host's facts decide: the program runs on Linux; the macOS rules are kept for their tests.
// (Not "linux": in GNU dialects that is a macro.)
enum class HostKind { linuxHost, macOSHost };

struct OperatingSystemVersion {
    int major = 0;
    int minor = 0;
    int patch = 0;
};

struct HostFacts {
    HostKind host = HostKind::linuxHost;

    // Linux: the FUSE device, the setuid helpers that mount for an ordinary user, and the
    // search path for programs (PATH); the candidates are tried first, then the search path.
    std::string fuseDevicePath = "/dev/fuse";
    std::vector<std::string> fusermountCandidates = {"/usr/bin/fusermount3", "/bin/fusermount3",
                                                     "/usr/bin/fusermount", "/bin/fusermount"};
    std::optional<std::string> searchPath;

    // The running macOS version; absent where the host is not macOS (then read as 0.0.0).
    std::optional<OperatingSystemVersion> macOSVersion;
    // The system control value "hw.optional.arm64"; absent when it cannot be read.
    std::optional<std::int32_t> arm64;
    std::vector<std::string> macFUSEInfoPlists = {
        "/Library/Filesystems/macfuse.fs/Contents/Info.plist",
        "/Applications/macFUSE.app/Contents/Info.plist"};
    std::string pkgutilPath = "/usr/sbin/pkgutil";
    std::string pluginkitPath = "/usr/bin/pluginkit";
    // system() adds "~/.local/bin/juicefs" of the real home.
    std::vector<std::string> juiceFSCandidates = {"/opt/homebrew/bin/juicefs",
                                                  "/usr/local/bin/juicefs", "/usr/bin/juicefs"};
    Clock::Duration programTimeLimit = std::chrono::seconds(10);

    // What is true on this host.
    static HostFacts system();
};

struct MountAvailability {
    static constexpr int minimumMacOSMajor = 26;
    static constexpr const char* minimumMacFUSEVersion = "5.4";
    static constexpr const char* fskitApprovalText =
        "Turn on macFUSE in System Settings > General > Login Items & Extensions > File System "
        "Extensions.";

    HostKind host = HostKind::linuxHost;
    // Linux facts.
    bool fuseDeviceUsable = false;
    std::optional<std::string> fusermountPath;

    // macOS facts.
    int macOSMajor = 0;
    std::string macOSVersionString;
    bool isAppleSilicon = false;
    std::optional<std::string> macFUSEVersion;
    FSKitExtensionState fskitExtension = FSKitExtensionState::notFound;

    std::optional<std::string> juiceFSPath;

    bool operator==(const MountAvailability&) const = default;

    // Gathers a snapshot, running at most three outside programs one after another, each with
    // its time limit. Never fails; blocks the calling worker.
    static MountAvailability current(std::stop_token stop = {});
    static MountAvailability current(const HostFacts& facts, std::stop_token stop = {});

    static constexpr const char* fuseDeviceText =
        "Requires FUSE: /dev/fuse is missing or not usable.";
    static constexpr const char* fusermountText =
        "Requires FUSE: fusermount3 is not installed.";
    static constexpr const char* juiceFSMissingLinuxText = "Requires juicefs (not installed).";

    // The texts that block the backend, in a fixed order; empty when it can be used.
    std::vector<std::string> blockingReasons() const;
};

// "major.minor", plus ".patch" when the patch is above 0.
std::string macOSVersionText(const OperatingSystemVersion& version);

std::vector<std::int64_t> versionComponents(std::string_view version);
bool versionAtLeast(std::string_view version, std::string_view minimum);

// The first of `names` found as an executable file in the colon-separated `searchPath` (absolute
// folders only); none when there is none.
std::optional<std::string> findInSearchPath(const std::vector<std::string>& names,
                                            std::string_view searchPath);

std::optional<std::string> macFUSEVersionFromBundles(const HostFacts& facts);
std::optional<std::string> macFUSEVersionFromPackages(const HostFacts& facts,
                                                      std::stop_token stop = {});
std::optional<std::string> parsePkgutilVersion(std::string_view output);
FSKitExtensionState parseFSKitModuleState(std::string_view output, std::string_view needle);

}  // namespace nimbrel
