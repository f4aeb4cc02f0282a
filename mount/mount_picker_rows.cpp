#include "mount/mount_picker_rows.hpp"

#include <algorithm>

#include "mount/juicefs_mounter.hpp"

namespace nimbrel {

namespace {

constexpr const char* kWebDAVCaveat = "Works everywhere, whole-file reads.";
// What is true of juicefs on the kernel's FUSE; the volume's path is the real one.
std::string juiceFSCaveat() {
    return "Fast, through the kernel's FUSE. Volume at " + JuiceFSMounter::defaultMountPath() + ".";
}
constexpr const char* kChecking = "Checking availability\u2026";
// The drive served by our own file system (nimbrel-storage-fs), not yet a choice.
constexpr const char* kNativeReason = "Not yet available.";
constexpr const char* kNativeCaveat = "Nimbrel Storage's own file system.";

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
            row.caveat = juiceFSCaveat();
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
