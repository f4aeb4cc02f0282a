#include "mount/juicefs_daemon.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <sstream>
#include <string>

#include "platform/file_util.hpp"
#include "platform/text_util.hpp"

namespace nimbrel {
namespace {

std::optional<std::int32_t> parsePID(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::int32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

int pidfdOpen(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfdSendSignal(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// The command line of a process as ps prints it: its arguments joined with spaces.
std::optional<std::string> commandLine(std::int32_t pid) {
    auto bytes = readWholeFile("/proc/" + std::to_string(pid) + "/cmdline");
    if (!bytes) return std::nullopt;
    std::string raw = std::move(*bytes);
    while (!raw.empty() && raw.back() == '\0') raw.pop_back();
    for (auto& c : raw)
        if (c == '\0') c = ' ';
    return raw;
}

}  // namespace

std::vector<std::int32_t> parseDaemonPIDs(std::string_view text, std::string_view mountPath) {
    std::vector<std::int32_t> pids;
    for (auto rawLine : splitNonEmpty(text, '\n')) {
        auto line = trimmed(rawLine);
        auto space = line.find(' ');
        if (space == std::string_view::npos) continue;
        auto pid = parsePID(line.substr(0, space));
        if (!pid) continue;
        auto words = splitNonEmpty(line.substr(space), ' ');
        if (words.empty()) continue;
        if (lastPathComponent(words.front()) != "juicefs") continue;
        bool hasMount = false;
        bool hasPath = false;
        for (auto word : words) {
            hasMount = hasMount || word == "mount";
            hasPath = hasPath || word == mountPath;
        }
        if (hasMount && hasPath) pids.push_back(*pid);
    }
    return pids;
}

bool processRunsAs(std::int32_t pid, uid_t uid) {
    if (pid <= 0) return false;
    auto bytes = readWholeFile("/proc/" + std::to_string(pid) + "/status");
    if (!bytes) return false;
    std::istringstream status(*bytes);
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) != 0) continue;
        std::istringstream fields(line.substr(4));
        long long real = -1;
        long long effective = -1;
        fields >> real >> effective;
        return fields && real == static_cast<long long>(uid) &&
               effective == static_cast<long long>(uid);
    }
    return false;
}

void signalDaemon(std::int32_t pid, int signal, uid_t uid, std::string_view mountPath) {
    if (pid <= 0) return;
    int pidfd = pidfdOpen(pid);
    if (pidfd < 0) return;
    // From here on the pidfd names one process for good; check that it is still the daemon we
    // listed before signalling it.
    auto command = commandLine(pid);
    bool stillOurs = command && processRunsAs(pid, uid) &&
                     !parseDaemonPIDs(std::to_string(pid) + " " + *command, mountPath).empty();
    if (stillOurs) pidfdSendSignal(pidfd, signal);
    ::close(pidfd);
}

}  // namespace nimbrel
