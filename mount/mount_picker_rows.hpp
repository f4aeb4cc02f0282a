#pragma once

// What the Settings window's backend picker shows for each backend, decided apart from the UI.

#include <optional>
#include <string>
#include <vector>

#include "core/drive_mounter.hpp"
#include "mount/mount_availability.hpp"

namespace nimbrel {

struct MountPickerRowState {
    MountBackend backend = MountBackend::webdavBridge;
    bool isEnabled = false;
    std::vector<std::string> reasons;         // why the row cannot be chosen
    std::optional<std::string> approvalHint;  // may stand on an enabled row
    std::string caveat;                       // the backend's trade-offs in one line
    bool operator==(const MountPickerRowState&) const = default;
};

// `availability` absent: no snapshot has been taken yet. Pure.
MountPickerRowState rowState(MountBackend backend,
                             const std::optional<MountAvailability>& availability);

}  // namespace nimbrel
