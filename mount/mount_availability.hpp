#pragma once

// Whether the JuiceFS backend can be used on this host: a snapshot of the facts that decide it
// and the user-facing reasons that block it.
//
// The facts are macOS's (OS version, Apple silicon, macFUSE and its FSKit module). HostFacts says
// where they are read from; on Linux there is no macOS version, no Apple silicon and no macFUSE,
// so the snapshot honestly blocks the backend. Tests inject facts and fixture programs.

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

struct OperatingSystemVersion {
    int major = 0;
    int minor = 0;
    int patch = 0;
};

struct HostFacts {
    // The running macOS version; absent where the host is not macOS (then read as 0.0.0).
    std::optional<OperatingSystemVersion> macOSVersion;
    // The system control value "hw.optional.arm64"; absent when it cannot be read.
    std::optional<std::int32_t> arm64;
    std::vector<std::string> macFUSEInfoPlists = {
        "/Library/Filesystems/macfuse.fs/Contents/Info.plist",
        "/Applications/macFUSE.app/Contents/Info.plist"};
    std::string pkgutilPath = "/usr/sbin/pkgutil";
    std::string pluginkitPath = "/usr/bin/pluginkit";
    std::vector<std::string> juiceFSCandidates = {"/opt/homebrew/bin/juicefs",
                                                  "/usr/local/bin/juicefs"};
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

    int macOSMajor = 0;
    std::string macOSVersionString;
    bool isAppleSilicon = false;
    std::optional<std::string> macFUSEVersion;
    std::optional<std::string> juiceFSPath;
    FSKitExtensionState fskitExtension = FSKitExtensionState::notFound;

    bool operator==(const MountAvailability&) const = default;

    // Gathers a snapshot, running at most three outside programs one after another, each with
    // its time limit. Never fails; blocks the calling worker.
    static MountAvailability current(std::stop_token stop = {});
    static MountAvailability current(const HostFacts& facts, std::stop_token stop = {});

    // The texts that block the backend, in a fixed order; empty when it can be used.
    std::vector<std::string> blockingReasons() const;
};

// "major.minor", plus ".patch" when the patch is above 0.
std::string macOSVersionText(const OperatingSystemVersion& version);

std::vector<std::int64_t> versionComponents(std::string_view version);
bool versionAtLeast(std::string_view version, std::string_view minimum);

std::optional<std::string> macFUSEVersionFromBundles(const HostFacts& facts);
std::optional<std::string> macFUSEVersionFromPackages(const HostFacts& facts,
                                                      std::stop_token stop = {});
std::optional<std::string> parsePkgutilVersion(std::string_view output);
FSKitExtensionState parseFSKitModuleState(std::string_view output, std::string_view needle);

}  // namespace nimbrel
