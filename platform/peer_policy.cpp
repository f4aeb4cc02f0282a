#include "platform/peer_policy.hpp"

#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace nimbrel {

namespace {

std::optional<std::string> readLink(const std::string& path) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(path, ec);
    if (ec || target.empty() || !target.is_absolute()) return std::nullopt;
    return target.string();
}

PeerVerdict matchExecutable(const std::optional<std::string>& exe, const std::string& expected) {
    if (!exe) return PeerVerdict::unknownProcess;
    // A replaced executable reads as "<path> (deleted)" and so fails here, as it should.
    return *exe == expected ? PeerVerdict::accepted : PeerVerdict::otherProgram;
}

}  // namespace

std::optional<std::string> ownExecutable() {
    auto path = readLink("/proc/self/exe");
    // The kernel marks an executable that was removed after start; it can no longer be trusted
    // to name our bundle.
    if (path && path->ends_with(" (deleted)")) return std::nullopt;
    return path;
}

std::optional<std::string> processExecutable(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    return readLink("/proc/" + std::to_string(pid) + "/exe");
}

PeerPolicy::PeerPolicy(uid_t uid, std::string expectedExecutable) : uid_(uid) {
    // The kernel reports executables with symbolic links resolved; compare like with like.
    std::error_code ec;
    auto canonical = std::filesystem::weakly_canonical(expectedExecutable, ec);
    expected_ = ec ? std::move(expectedExecutable) : canonical.string();
}

std::optional<PeerPolicy> PeerPolicy::forSibling(std::string_view programName) {
    auto own = ownExecutable();
    if (!own) return std::nullopt;
    return forSibling(programName, *own);
}

PeerPolicy PeerPolicy::forSibling(std::string_view programName, const std::string& ownExecutable) {
    auto sibling = std::filesystem::path(ownExecutable).parent_path() / std::string(programName);
    return PeerPolicy(::geteuid(), sibling.string());
}

PeerVerdict PeerPolicy::check(const PeerCredentials& peer) const {
    if (peer.uid != uid_) return PeerVerdict::otherUser;
    return matchExecutable(processExecutable(peer.pid), expected_);
}

PeerVerdict PeerPolicy::checkSocketPeer(const UnixSocket& socket) const {
    auto peer = socket.peerCredentials();
    if (!peer) return PeerVerdict::unknownProcess;
    return check(*peer);
}

PeerVerdict PeerPolicy::checkListener(const UnixSocket& socket) const {
    auto peer = socket.peerCredentials();
    if (!peer) return PeerVerdict::unknownProcess;
    if (peer->uid != uid_) return PeerVerdict::otherUser;
    auto exe = processExecutable(peer->pid);
    auto verdict = matchExecutable(exe, expected_);
    if (verdict == PeerVerdict::otherProgram && std::filesystem::path(*exe).filename() == "systemd")
        return PeerVerdict::serviceManager;
    return verdict;
}

}  // namespace nimbrel
