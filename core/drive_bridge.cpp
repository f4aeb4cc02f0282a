#include "core/drive_bridge.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/mount_log.hpp"
#include "core/output_tail.hpp"
#include "core/paths.hpp"
#include "core/process_runner.hpp"
#include "core/script_secrets.hpp"
#include "core/settings_store.hpp"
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

// The bridge's script reads the storage keys from the keyring itself; holding them masks them
// in anything of the bridge's that we log or show.
void holdBridgeKeys() {
    holdKeyringValues(storageKeyAccounts(readStorageLaunchSettings().provider));
}

// The script OwnDriveBridge::configureShared named; empty: the bundle's.
std::string& sharedBridgeScript() {
    static std::string script;
    return script;
}

// The manager's reply, or, when no manager answers, the start of the bridge as our own child.
std::optional<std::string> startedOrOwn(const SystemdReply& reply,
                                        std::optional<std::string> (OwnDriveBridge::*start)()) {
    if (reply.kind != SystemdReply::Kind::unreachable) return describe(reply);
    auto why = (OwnDriveBridge::shared().*start)();
    if (why) return "no user service manager answers (systemctl --user), and " + *why;
    return std::nullopt;
}

}  // namespace

std::string driveBridgeCredentialPath() {
    // Moved only by tests, which run as users whose real home is not theirs to write in.
    if (const char* over = std::getenv("NIMBREL_STORAGE_BRIDGE_CREDENTIAL_DIR");
        over && over[0] == '/')
        return std::string(over) + "/bridge-credential";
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
    holdBridgeKeys();
    return startedOrOwn(
        SystemdUserManager::shared().startUnit(std::string(driveBridgeUnitName), limit),
        &OwnDriveBridge::start);
}

std::optional<std::string> restartDriveBridge(std::chrono::milliseconds limit) {
    holdBridgeKeys();
    return startedOrOwn(
        SystemdUserManager::shared().restartUnit(std::string(driveBridgeUnitName), limit),
        &OwnDriveBridge::restart);
}

std::optional<std::string> ownDriveBridgeFailure() {
    return OwnDriveBridge::shared().failure();
}

void endOwnDriveBridge() {
    OwnDriveBridge::shared().stop();
}

OwnDriveBridge::OwnDriveBridge(std::string script) : script_(std::move(script)) {}

OwnDriveBridge::~OwnDriveBridge() {
    stop();
}

void OwnDriveBridge::configureShared(std::string script) {
    sharedBridgeScript() = std::move(script);
}

OwnDriveBridge& OwnDriveBridge::shared() {
    static OwnDriveBridge bridge(!sharedBridgeScript().empty()
                                     ? sharedBridgeScript()
                                     : locateScriptsDirectory().value_or("/nonexistent") +
                                           "/drive-bridge.sh");
    return bridge;
}

std::optional<std::string> OwnDriveBridge::start() {
    std::lock_guard lock(mutex_);
    if (running_) return std::nullopt;
    if (::access(script_.c_str(), R_OK) != 0) {
        failure_ = "drive-bridge.sh can't be read at " + script_;
        return failure_;
    }
    if (runner_.joinable()) runner_.join();  // ended on its own: only its return is left
    failure_.reset();
    running_ = true;
    MountLog::write("drive bridge: started the drive's bridge itself (" + script_ +
                    "): no user service manager answers");
    runner_ = std::jthread([this](std::stop_token stop) {
        // No time limit: the bridge serves until we stop it or end.
        auto result = ProcessRunner::run("/bin/bash", {script_}, std::nullopt, kLongestWait, stop,
                                         ChildScope::endsWithUs);
        std::lock_guard lock(mutex_);
        running_ = false;
        if (stop.stop_requested()) return;
        std::string tail = outputTail(result.output, 3);
        if (tail.empty())
            tail = result.status ? "exited with status " + std::to_string(*result.status)
                                 : std::string("ended without output");
        failure_ = "drive-bridge.sh ended: " + tail;
        MountLog::write("drive bridge: the bridge we started failed: " + *failure_);
    });
    return std::nullopt;
}

std::optional<std::string> OwnDriveBridge::restart() {
    stop();
    return start();
}

void OwnDriveBridge::stop() {
    std::jthread runner;
    {
        std::lock_guard lock(mutex_);
        runner = std::move(runner_);
    }
    if (!runner.joinable()) return;
    runner.request_stop();
    runner.join();
}

bool OwnDriveBridge::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

std::optional<std::string> OwnDriveBridge::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

}  // namespace nimbrel
