/*
 * Compares whole mount picker rows against a table of cases, where rowState gets a backend and an
 * optional availability snapshot and returns the enabled flag, blocking reasons, hint and caveat.
 * The expected rows come from two constants and a small builder, the snapshots from one builder
 * for Linux and one for macOS. Having no snapshot stands for a check still going on, so a juicefs
 * row is then disabled. Because rows are compared in full, a changed text, a reordered reason or a
 * stray hint fails the case.
 */
#include "mount/mount_picker_rows.hpp"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

using S = FSKitExtensionState;

// The same text serves in two places: as a blocking reason when the module is disabled, and as a
// hint when its state is unknown or not found.
const std::string kApproval =
    "Turn on macFUSE in System Settings > General > Login Items & Extensions > File System "
    "Extensions.";
const std::string kWebDAVCaveat = "Works everywhere, whole-file reads.";
// The macro is a string literal joined in when compiling, so the caveat names the volume directory
// that the build sets.
const std::string kJuiceFSCaveat =
    "Fast, through the kernel's FUSE. Volume at " NB_TEST_VOLUMES "/NimbrelDrive.";
const std::string kJuicefsMissing = "Requires juicefs (brew install juicefs).";

// Leaves the host and the macOS fields at their defaults; the cases below expect a default
// snapshot to be judged by the Linux rules.
MountAvailability linuxSnapshot(bool fuse, bool fusermount, bool juicefs) {
    MountAvailability a;
    a.fuseDeviceUsable = fuse;
    if (fusermount) a.fusermountPath = "/usr/bin/fusermount3";
    if (juicefs) a.juiceFSPath = "/usr/local/bin/juicefs";
    return a;
}

// An empty macFUSE means it is not installed. Host and system version are fixed, so the cases
// differ in macFUSE, module state and juicefs alone.
MountAvailability snapshot(std::optional<std::string> macFUSE, S module, bool juicefs = true) {
    MountAvailability a;
    a.host = HostKind::macOSHost;
    a.macOSMajor = 26;
    a.macOSVersionString = "26.1";
    a.isAppleSilicon = true;
    a.macFUSEVersion = std::move(macFUSE);
    a.fskitExtension = module;
    if (juicefs) a.juiceFSPath = "/usr/local/bin/juicefs";
    return a;
}

TEST(MountPickerRows, RowStatesForEveryBackend) {
    struct Case {
        const char* name;
        MountBackend backend;
        std::optional<MountAvailability> availability;
        MountPickerRowState expected;
    };
    const MountPickerRowState webdav{
        MountBackend::webdavBridge, true, {}, std::nullopt, kWebDAVCaveat};
    // Expected even for a snapshot that lets juicefs run: availability does not enable this
    // backend.
    const MountPickerRowState native{MountBackend::nativeFSKit,
                                     false,
                                     {"Not yet available."},
                                     std::nullopt,
                                     "Nimbrel Storage's own file system."};
    auto juicefs = [&](bool enabled, std::vector<std::string> reasons,
                       std::optional<std::string> hint) {
        return MountPickerRowState{MountBackend::juicefsFSKit, enabled, std::move(reasons),
                                   std::move(hint), kJuiceFSCaveat};
    };
    // Versions compare by number: 5.10 passes the 5.4 minimum although it sorts before it as text,
    // 6 passes without a minor part, and 5.3.9 fails. When the version fails, no approval hint is
    // expected, even with the module not found. Reasons add up in order, so a disabled module
    // together with no juicefs gives two.
    const std::vector<Case> cases = {
        {"webdav, no snapshot", MountBackend::webdavBridge, std::nullopt, webdav},
        {"webdav, blocked snapshot", MountBackend::webdavBridge, MountAvailability{}, webdav},
        {"native, no snapshot", MountBackend::nativeFSKit, std::nullopt, native},
        {"native, usable snapshot", MountBackend::nativeFSKit, snapshot("5.4", S::enabled), native},
        {"juicefs, no snapshot", MountBackend::juicefsFSKit, std::nullopt,
         juicefs(false, {"Checking availability\u2026"}, std::nullopt)},
        {"juicefs, module enabled", MountBackend::juicefsFSKit, snapshot("5.4", S::enabled),
         juicefs(true, {}, std::nullopt)},
        {"juicefs, module not found", MountBackend::juicefsFSKit, snapshot("5.4.1", S::notFound),
         juicefs(true, {}, kApproval)},
        {"juicefs, module unknown", MountBackend::juicefsFSKit, snapshot("6", S::unknown),
         juicefs(true, {}, kApproval)},
        {"juicefs, module disabled", MountBackend::juicefsFSKit, snapshot("5.4", S::disabled),
         juicefs(false, {kApproval}, std::nullopt)},
        {"juicefs, module disabled, no juicefs", MountBackend::juicefsFSKit,
         snapshot("5.10", S::disabled, false),
         juicefs(false, {kApproval, kJuicefsMissing}, std::nullopt)},
        {"juicefs, old macFUSE", MountBackend::juicefsFSKit, snapshot("5.3.9", S::notFound),
         juicefs(false, {"Requires macFUSE 5.4 or later. macFUSE 5.3.9 is installed."},
                 std::nullopt)},
        {"juicefs, no macFUSE", MountBackend::juicefsFSKit, snapshot(std::nullopt, S::unknown),
         juicefs(false, {"Requires macFUSE 5.4 or later (not installed)."}, std::nullopt)},
        {"juicefs, no juicefs, hint kept", MountBackend::juicefsFSKit,
         snapshot("5.4", S::notFound, false), juicefs(false, {kJuicefsMissing}, kApproval)},
        // Linux: the kernel's FUSE and juicefs decide; no macOS reason or hint ever shows.
        {"linux, usable", MountBackend::juicefsFSKit, linuxSnapshot(true, true, true),
         juicefs(true, {}, std::nullopt)},
        {"linux, nothing usable", MountBackend::juicefsFSKit, linuxSnapshot(false, false, false),
         juicefs(false,
                 {"Requires FUSE: /dev/fuse is missing or not usable.",
                  "Requires FUSE: fusermount3 is not installed.",
                  "Requires juicefs (not installed)."},
                 std::nullopt)},
        {"linux, no juicefs", MountBackend::juicefsFSKit, linuxSnapshot(true, true, false),
         juicefs(false, {"Requires juicefs (not installed)."}, std::nullopt)},
        {"linux, blocked snapshot by default", MountBackend::juicefsFSKit, MountAvailability{},
         juicefs(false,
                 {"Requires FUSE: /dev/fuse is missing or not usable.",
                  "Requires FUSE: fusermount3 is not installed.",
                  "Requires juicefs (not installed)."},
                 std::nullopt)},
    };
    // The streamed name tells which case failed, and EXPECT lets the remaining ones run.
    for (const auto& c : cases) {
        EXPECT_EQ(rowState(c.backend, c.availability), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace nimbrel
