#include "core/drive_bridge.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/paths.hpp"
#include "core/systemd_user_manager.hpp"
#include "platform/file_util.hpp"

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

}  // namespace

std::string driveBridgeCredentialPath() {
    return stateDirectory() + "/bridge-credential";
}

std::optional<DriveBridgeCredential> readDriveBridgeCredential(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::string text;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
              (st.st_mode & 0777) == 0600 && readToEnd(fd, text, 4096) == 0;
    ::close(fd);
    if (!ok) return std::nullopt;
    auto first = text.find('\n');
    if (first == std::string::npos) return std::nullopt;
    auto second = text.find('\n', first + 1);
    if (second == std::string::npos) second = text.size();
    DriveBridgeCredential credential{text.substr(0, first),
                                     text.substr(first + 1, second - first - 1)};
    if (credential.password.empty() || credential.obscuredPassword.empty()) return std::nullopt;
    return credential;
}

std::string driveBridgeRestartCommand() {
    return "systemctl --user restart " + std::string(driveBridgeUnitName);
}

std::optional<std::string> startDriveBridge(std::chrono::milliseconds limit) {
    return describe(
        SystemdUserManager::shared().startUnit(std::string(driveBridgeUnitName), limit));
}

std::optional<std::string> restartDriveBridge(std::chrono::milliseconds limit) {
    return describe(
        SystemdUserManager::shared().restartUnit(std::string(driveBridgeUnitName), limit));
}

}  // namespace nimbrel
