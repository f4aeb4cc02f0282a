#include "mount/webdav/bridge_runner.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <thread>
#include <utility>

#include "core/mount_log.hpp"
#include "core/output_tail.hpp"
#include "core/process_runner.hpp"
#include "core/script_secrets.hpp"
#include "core/settings_store.hpp"
#include "core/systemd_user_manager.hpp"
#include "mount/webdav/drive_bridge.hpp"
#include "platform/file_util.hpp"
#include "platform/loopback_listener.hpp"
#include "platform/text_util.hpp"
#include "platform/unique_fd.hpp"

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

std::optional<std::string> ownStartFailure(std::optional<std::string> why) {
    if (why) return "no user service manager answers (systemctl --user), and " + *why;
    return std::nullopt;
}

constexpr std::string_view bridgePrefix = "drive bridge: ";

// Through syscall(): this C library's <sys/pidfd.h> declares them without C linkage for C++.
// A pidfd is always close-on-exec.
int openPidFd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
int signalPidFd(int fd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0));
}

}  // namespace

std::vector<pid_t> provenBridgeListeners(int port) {
    if (auto pid = driveBridgeListenerPid(port)) return {*pid};
    return {};
}

bool endProvenBridgeListeners(int port) {
    auto pids = provenBridgeListeners(port);
    if (pids.empty()) return true;
    // A pidfd keeps naming the process it was opened for: proven once it is open, the signal
    // can't reach a process that got the pid later.
    std::vector<std::pair<pid_t, std::unique_ptr<UniqueFd>>> handles;
    for (pid_t pid : pids) {
        auto fd = std::make_unique<UniqueFd>(openPidFd(pid));
        if (fd->get() < 0 || driveBridgeListenerPid(port) != pid) continue;
        MountLog::write("drive bridge: ending the bridge that holds port " + std::to_string(port) +
                        " without answering (pid " + std::to_string(pid) + ")");
        handles.emplace_back(pid, std::move(fd));
    }
    auto signalAll = [&](int signal) {
        for (const auto& handle : handles) signalPidFd(handle.second->get(), signal);
    };
    // Ended, or no longer holding the port (a zombie whose parent has yet to reap it).
    auto goneWithin = [&](Clock::Duration limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const bool gone =
                std::all_of(handles.begin(), handles.end(), [port](const auto& handle) {
                    return signalPidFd(handle.second->get(), 0) != 0 ||
                           driveBridgeListenerPid(port) != handle.first;
                });
            if (gone) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    };
    signalAll(SIGTERM);
    signalAll(SIGCONT);
    if (!goneWithin(ProcessRunner::killGrace)) {
        signalAll(SIGKILL);
        goneWithin(ProcessRunner::killGrace);
    }
    return provenBridgeListeners(port).empty();
}

SystemBridgeRunner::SystemBridgeRunner(std::chrono::milliseconds jobLimit,
                                       std::chrono::milliseconds checkLimit)
    : jobLimit_(jobLimit), checkLimit_(checkLimit) {}

std::shared_ptr<SystemBridgeRunner> SystemBridgeRunner::shared() {
    static const auto runner = std::make_shared<SystemBridgeRunner>();
    return runner;
}

std::optional<std::string> SystemBridgeRunner::start(std::stop_token) {
    holdBridgeKeys();
    auto reply =
        SystemdUserManager::shared().startUnit(std::string(driveBridgeUnitName), jobLimit_);
    if (reply.kind != SystemdReply::Kind::unreachable) {
        last_ = Runner::manager;
        return describe(reply);
    }
    last_ = Runner::own;
    return ownStartFailure(OwnDriveBridge::shared().start());
}

std::optional<std::string> SystemBridgeRunner::restart(int port, std::stop_token) {
    holdBridgeKeys();
    // Our own bridge first, so that its end is known to be ours; then whatever bridge of ours
    // still holds the port (started by an earlier version or by hand, or stopped): the unit's new
    // bridge could not listen beside it.
    OwnDriveBridge::shared().stop();
    endProvenBridgeListeners(port);
    auto reply =
        SystemdUserManager::shared().restartUnit(std::string(driveBridgeUnitName), jobLimit_);
    if (reply.kind != SystemdReply::Kind::unreachable) {
        last_ = Runner::manager;
        return describe(reply);
    }
    last_ = Runner::own;
    return ownStartFailure(OwnDriveBridge::shared().start());
}

std::optional<std::string> SystemBridgeRunner::failure() const {
    return OwnDriveBridge::shared().failure();
}

std::string SystemBridgeRunner::silenceAdvice() const {
    const std::string unit(driveBridgeUnitName);
    switch (last_.load()) {
        case Runner::manager:
            return "Make sure the drive's bridge service " + unit +
                   " is running (systemctl --user status " + unit + "); " + journalAdvice();
        case Runner::own:
            return "Nimbrel Storage started the drive's bridge itself (no user service manager "
                   "answers), and it hasn't answered yet.";
        case Runner::none:
            break;
    }
    return {};
}

std::string SystemBridgeRunner::journalAdvice() const {
    if (last_.load() != Runner::manager) return {};
    std::string unit(driveBridgeUnitName);
    unit.erase(unit.rfind(".service"));
    return "journalctl --user -u " + unit + " shows what it said.";
}

std::optional<std::string> SystemBridgeRunner::checkBucket(std::stop_token stop) {
    auto check = checkBucketThroughBridge(checkLimit_, stop);
    if (check.verdict.empty()) return std::nullopt;
    return check.verdict;
}

BridgeBucketCheck checkBucketThroughBridge(std::chrono::milliseconds limit, std::stop_token stop) {
    holdBridgeKeys();
    auto result = ProcessRunner::run("/bin/bash", {OwnDriveBridge::shared().script(), "--check"},
                                     std::nullopt, limit, stop);
    BridgeBucketCheck check;
    check.passed = result.status == 0;
    // Its verdict is its last line, "drive bridge: <what it found>".
    for (auto line : splitView(outputTail(result.output, 3), '\n')) {
        if (line.starts_with(bridgePrefix)) line.remove_prefix(bridgePrefix.size());
        if (!line.empty()) check.verdict = std::string(line);
    }
    return check;
}

}  // namespace nimbrel
