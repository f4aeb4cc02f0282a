#include "mount/mount_picker_rows.hpp"

#include <algorithm>

namespace nimbrel {

namespace {

constexpr const char* kWebDAVCaveat = "Works everywhere, whole-file reads.";
constexpr const char* kJuiceFSCaveat =
    "Fast, kext-free, macOS 26. Not for code repositories: git init fails (macfuse #1191). Volume "
    "at /Volumes/NimbrelDrive.";
constexpr const char* kChecking = "Checking availability\u2026";
constexpr const char* kNativeReason = "Track D, not yet available.";
constexpr const char* kNativeCaveat = "Track D.";

}  // namespace

MountPickerRowState rowState(MountBackend backend,
                             const std::optional<MountAvailability>& availability) {
    MountPickerRowState row;
    row.backend = backend;
    switch (backend) {
        case MountBackend::webdavBridge:
            row.isEnabled = true;
            row.caveat = kWebDAVCaveat;
            break;
        case MountBackend::juicefsFSKit:
            row.caveat = kJuiceFSCaveat;
            if (!availability) {
                row.reasons = {kChecking};
                break;
            }
            row.reasons = availability->blockingReasons();
            // A usable macFUSE whose extension is not known to be on still needs the user's
            // approval; say so unless a reason already does.
            if (availability->macFUSEVersion &&
                versionAtLeast(*availability->macFUSEVersion,
                               MountAvailability::minimumMacFUSEVersion) &&
                availability->fskitExtension != FSKitExtensionState::enabled &&
                std::find(row.reasons.begin(), row.reasons.end(),
                          MountAvailability::fskitApprovalText) == row.reasons.end()) {
                row.approvalHint = MountAvailability::fskitApprovalText;
            }
            row.isEnabled = row.reasons.empty();
            break;
        case MountBackend::nativeFSKit:
            row.reasons = {kNativeReason};
            row.caveat = kNativeCaveat;
            break;
    }
    return row;
}

}  // namespace nimbrel
