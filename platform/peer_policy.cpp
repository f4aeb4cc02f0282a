#include "platform/peer_policy.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace nimbrel {

namespace {

// How the kernel names the executable of a process whose file was removed (or replaced) since
// it started.
constexpr std::string_view kDeletedMark = " (deleted)";

std::optional<std::string> readLink(const std::string& path) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(path, ec);
    if (ec || target.empty() || !target.is_absolute()) return std::nullopt;
    return target.string();
}

// Whether the file a process runs (its /proc/<pid>/exe) has no name left: replaced or removed,
// not merely named so.
bool runsRemovedFile(const std::string& exeLink) {
    struct stat file {};
    return ::stat(exeLink.c_str(), &file) == 0 && file.st_nlink == 0;
}

PeerVerdict matchExecutable(pid_t pid, const std::optional<std::string>& exe,
                            const std::string& expected) {
    if (!exe) return PeerVerdict::unknownProcess;
    if (*exe == expected) return PeerVerdict::accepted;
    // Replaced in place while it runs (an upgrade): it was started from the expected path, and
    // the kernel names that path with its mark. A file that is merely named so still has a name.
    if (*exe == expected + std::string(kDeletedMark) &&
        runsRemovedFile("/proc/" + std::to_string(pid) + "/exe"))
        return PeerVerdict::accepted;
    return PeerVerdict::otherProgram;
}

std::string startWorkingDirectory() {
    std::string buffer(PATH_MAX, '\0');
    if (!::getcwd(buffer.data(), buffer.size())) return {};
    return buffer.c_str();
}

// The program's path as our first argument named it at start: taken against the working folder
// of that moment when relative, looked up in that moment's PATH when a bare name (as the shell
// that started us did). None when it named nothing.
std::optional<std::string> programPathFromFirstArgument() {
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::string first;
    if (!std::getline(cmdline, first, '\0') || first.empty()) return std::nullopt;
    const std::string cwd = startWorkingDirectory();
    auto absolute = [&cwd](const std::string& path) -> std::optional<std::string> {
        if (path.starts_with('/')) return path;
        if (cwd.empty()) return std::nullopt;
        return cwd + "/" + path;
    };
    if (first.find('/') != std::string::npos) return absolute(first);
    const char* searchPath = std::getenv("PATH");
    std::string_view rest = searchPath ? searchPath : "";
    while (searchPath) {
        auto end = rest.find(':');
        std::string folder(rest.substr(0, end));
        auto candidate = absolute((folder.empty() ? "." : folder) + "/" + first);
        struct stat file {};
        if (candidate && ::stat(candidate->c_str(), &file) == 0 && S_ISREG(file.st_mode) &&
            ::access(candidate->c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return std::nullopt;
}

// Recorded before main runs: the working folder and PATH may change later.
const std::optional<std::string>& startedProgramPath() {
    static const std::optional<std::string> path = programPathFromFirstArgument();
    return path;
}
[[maybe_unused]] const bool startRecorded = startedProgramPath().has_value();

}  // namespace

std::optional<std::string> ownExecutable() {
    auto path = readLink("/proc/self/exe");
    if (!path || !path->ends_with(kDeletedMark) || !runsRemovedFile("/proc/self/exe")) return path;
    // Replaced while we run (an upgrade in place): what now lies where we were started from is
    // the new copy of this program, whose bundle holds the scripts and modules to use. The path
    // our first argument names is taken only when it leads to the very path the kernel names,
    // so a caller's first argument can't point us at another bundle.
    std::string removed = path->substr(0, path->size() - kDeletedMark.size());
    const auto& started = startedProgramPath();
    if (!started) return std::nullopt;
    std::error_code ec;
    auto now = std::filesystem::canonical(*started, ec);
    if (ec || now.string() != removed) return std::nullopt;
    return removed;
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
    return matchExecutable(peer.pid, processExecutable(peer.pid), expected_);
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
    auto verdict = matchExecutable(peer->pid, exe, expected_);
    if (verdict == PeerVerdict::otherProgram && std::filesystem::path(*exe).filename() == "systemd")
        return PeerVerdict::serviceManager;
    return verdict;
}

}  // namespace nimbrel
