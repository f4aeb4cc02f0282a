#include "core/drive_bridge.hpp"

#include "core/script_secrets.hpp"
#include "core/settings_store.hpp"
#include "core/systemd_user_manager.hpp"

namespace nimbrel {

namespace {

std::optional<std::string> describe(const SystemdReply& reply) {
    switch (reply.kind) {
        case SystemdReply::Kind::answered:
            return std::nullopt;
        case SystemdReply::Kind::unreachable:
            return std::string("no user service manager answers (systemctl --user)");
        case SystemdReply::Kind::failed:
            return reply.message.empty() ? reply.errorName : reply.message;
    }
    return std::string("the user service manager gave no answer");
}

// The bridge's script reads the storage keys from the keyring itself; holding them masks them
// in anything of the bridge's that we log or show.
void holdBridgeKeys() {
    holdKeyringValues(storageKeyAccounts(readStorageLaunchSettings().provider));
}

}  // namespace

std::string driveBridgeRestartCommand() {
    return "systemctl --user restart " + std::string(driveBridgeUnitName);
}

std::optional<std::string> startDriveBridge(std::chrono::milliseconds limit) {
    holdBridgeKeys();
    return describe(
        SystemdUserManager::shared().startUnit(std::string(driveBridgeUnitName), limit));
}

std::optional<std::string> restartDriveBridge(std::chrono::milliseconds limit) {
    holdBridgeKeys();
    return describe(
        SystemdUserManager::shared().restartUnit(std::string(driveBridgeUnitName), limit));
}

}  // namespace nimbrel
