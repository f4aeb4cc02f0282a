#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/unix_socket.hpp"

namespace nimbrel {

// Program names of the two ends of the helper socket, siblings in the bundle's bin/.
inline constexpr const char* kAppProgramName = "nimbrel-storage";
inline constexpr const char* kHelperProgramName = "nimbrel-storage-helper";

// Our own executable, resolved through /proc/self/exe; none when it cannot be resolved. When the
// file was replaced since we started (an upgrade in place), the path it had, provided our first
// argument at start (taken against that moment's working folder or PATH, then resolved) leads
// there now; else none.
std::optional<std::string> ownExecutable();
// The executable of a running process (/proc/<pid>/exe); none when it is gone or not readable.
std::optional<std::string> processExecutable(pid_t pid);

enum class PeerVerdict {
    accepted,
    otherUser,       // runs as another uid
    otherProgram,    // not the expected executable
    unknownProcess,  // no pid, or its executable cannot be read (it may have ended)
    serviceManager,  // checkListener only: a systemd manager of our uid made the listening socket
};

// Who may be on the other end of a helper connection: a process of our own uid running exactly
// the expected program, or the file that lay at the expected path until an upgrade replaced it
// while it ran. Both ends check each other with it.
class PeerPolicy {
public:
    PeerPolicy(uid_t uid, std::string expectedExecutable);

    // The policy for the sibling `programName` in the folder of our own executable, for our
    // uid. None when our own executable cannot be resolved: then no connection is made or
    // accepted.
    static std::optional<PeerPolicy> forSibling(std::string_view programName);
    // The same, from our own executable already resolved.
    static PeerPolicy forSibling(std::string_view programName, const std::string& ownExecutable);

    uid_t uid() const { return uid_; }
    const std::string& expectedExecutable() const { return expected_; }

    // A process the kernel vouched for (SO_PEERCRED or SCM_CREDENTIALS).
    PeerVerdict check(const PeerCredentials& peer) const;
    // The peer of a socket by SO_PEERCRED. Use on accepted sockets (the connecting client).
    PeerVerdict checkSocketPeer(const UnixSocket& socket) const;
    // The peer of a connected socket, whose SO_PEERCRED names the process that made the
    // listening socket: the expected program, or under socket activation the user's systemd
    // manager (serviceManager). With serviceManager the caller must check every sender of
    // received bytes with check() (UnixSocket::setSenderCheck), since the listener's maker
    // is not who answers.
    PeerVerdict checkListener(const UnixSocket& socket) const;

private:
    uid_t uid_;
    std::string expected_;
};

}  // namespace nimbrel
