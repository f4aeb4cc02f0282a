#pragma once

// The drive's WebDAV bridge (rclone serving the bucket on port 9007) runs as a systemd user unit
// installed with the application (packaging/systemd/nimbrel-storage-drive.service, running the
// bundle's drive-bridge.sh). The application starts it when the WebDAV drive is opened and the
// bridge does not answer, and restarts it when new keys are saved.
//
// The bridge serves only its owner: drive-bridge.sh makes a random password once per user and
// keeps it in <state folder>/bridge-credential (0600; line 1 the password, line 2 the same
// obscured as rclone's WebDAV remote takes it), and every client of the bridge sends it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {

inline constexpr std::string_view driveBridgeUnitName = "nimbrel-storage-drive.service";

inline constexpr std::string_view driveBridgeUser = "nimbrel";

struct DriveBridgeCredential {
    std::string password;
    std::string obscuredPassword;  // for RCLONE_WEBDAV_PASS
};

// stateDirectory() + "/bridge-credential".
std::string driveBridgeCredentialPath();

// The credential in `path`; none when the file is missing, is not a private regular file of ours
// (mode 0600, not a link) or is not two non-empty lines.
std::optional<DriveBridgeCredential> readDriveBridgeCredential(const std::string& path);

// "systemctl --user restart nimbrel-storage-drive.service": what a user pastes into a terminal.
std::string driveBridgeRestartCommand();

// Start or restart the unit through the user's service manager and wait at most `limit` for the
// manager's job. None when the job is done, else one line saying why not (no manager, no such
// unit, the job failed). Blocking: call from a worker.
std::optional<std::string> startDriveBridge(std::chrono::milliseconds limit);
std::optional<std::string> restartDriveBridge(std::chrono::milliseconds limit);

}  // namespace nimbrel
