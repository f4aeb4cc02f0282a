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

namespace {

// Whether `command` is a juicefs mount serving `mountPath`. juicefs replaces its visible command
// line with its arguments joined by spaces and cut at 255 bytes, so the line is not split into
// words: the program is everything before " mount " (its own path may hold spaces), and
// the mount point must stand whole between spaces or at the end, whatever characters it holds.
bool servesMountPoint(std::string_view command, std::string_view mountPath) {
    if (mountPath.empty()) return false;
    static constexpr std::string_view kSubcommand = " mount ";
    auto sub = command.find(kSubcommand);
    while (sub != std::string_view::npos &&
           lastPathComponent(trimmed(command.substr(0, sub), " ")) != "juicefs")
        sub = command.find(kSubcommand, sub + 1);
    if (sub == std::string_view::npos) return false;
    const auto rest = command.substr(sub + 1);
    for (auto at = rest.find(mountPath); at != std::string_view::npos;
         at = rest.find(mountPath, at + 1)) {
        const auto end = at + mountPath.size();
        const bool startsWord = rest[at - 1] == ' ';  // `rest` begins with "mount", so at > 0
        const bool endsWord = end == rest.size() || rest[end] == ' ';
        if (startsWord && endsWord) return true;
    }
    return false;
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
        auto command = line.substr(space);
        while (!command.empty() && command.front() == ' ') command.remove_prefix(1);
        while (!command.empty() && command.back() == ' ') command.remove_suffix(1);
        if (servesMountPoint(command, mountPath)) pids.push_back(*pid);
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
