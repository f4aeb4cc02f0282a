#pragma once

// The drive's WebDAV bridge (rclone serving the bucket on port 9007) runs as a systemd user unit
// installed with the application (packaging/systemd/nimbrel-storage-drive.service, running the
// bundle's drive-bridge.sh). The application starts it when the WebDAV drive is opened and the
// bridge does not answer, and restarts it when new keys are saved.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {

inline constexpr std::string_view driveBridgeUnitName = "nimbrel-storage-drive.service";

// "systemctl --user restart nimbrel-storage-drive.service": what a user pastes into a terminal.
std::string driveBridgeRestartCommand();

// Start or restart the unit through the user's service manager and wait at most `limit` for the
// manager's job. None when the job is done, else one line saying why not (no manager, no such
// unit, the job failed). Blocking: call from a worker.
std::optional<std::string> startDriveBridge(std::chrono::milliseconds limit);
std::optional<std::string> restartDriveBridge(std::chrono::milliseconds limit);

}  // namespace nimbrel
