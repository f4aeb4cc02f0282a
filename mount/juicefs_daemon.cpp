#include "mount/juicefs_daemon.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "platform/file_util.hpp"
#include "platform/guarded.hpp"
#include "platform/once_slot.hpp"
#include "platform/regular_file.hpp"
#include "platform/serial_queue.hpp"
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

using ConfigReadSlot = std::shared_ptr<OnceSlot<RegularFileRead>>;

// The reads of a mount's settings file still waiting for an answer, by mount point. Never
// destroyed: a thread stuck in a read of a hung mount may outlive everything else.
Guarded<std::map<std::string, ConfigReadSlot>>& readsInFlight() {
    static auto* reads = new Guarded<std::map<std::string, ConfigReadSlot>>();
    return *reads;
}

// The settings file at the root of a mount as juicefs serves it: ".jfs.config" when it was
// mounted with --prefix-internal, else ".config".
RegularFileRead readConfigFile(const std::string& mountPath) {
    static constexpr std::size_t kLimit = std::size_t{1} << 20;
    auto read = readRegularFile(mountPath + "/.jfs.config", kLimit);
    if (read.status == RegularFileRead::Status::missing)
        read = readRegularFile(mountPath + "/.config", kLimit);
    return read;
}

// What comes after the juicefs program and its " mount " in a command line, or none when the
// line is not a juicefs mount. The line is not split into words: the program is everything
// before " mount " (its own path may hold spaces). Both stand at the start of juicefs's title,
// well within the 255 bytes it keeps.
std::optional<std::string_view> mountArguments(std::string_view command) {
    static constexpr std::string_view kSubcommand = " mount ";
    auto sub = command.find(kSubcommand);
    while (sub != std::string_view::npos &&
           lastPathComponent(trimmed(command.substr(0, sub), " ")) != "juicefs")
        sub = command.find(kSubcommand, sub + 1);
    if (sub == std::string_view::npos) return std::nullopt;
    return command.substr(sub + 1);
}

// Whether the arguments of a juicefs mount (`rest`, from "mount" on) name `mountPath`: it must
// stand whole between spaces or at the end, whatever characters it holds.
bool namesMountPoint(std::string_view rest, std::string_view mountPath) {
    if (mountPath.empty()) return false;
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

std::optional<std::vector<std::int32_t>> parseMountConfigPIDs(std::string_view json) {
    auto config = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
    if (!config.is_object()) return std::nullopt;
    auto pidField = [&](const char* key) -> std::int32_t {
        auto it = config.find(key);
        if (it == config.end() || !it->is_number_integer()) return 0;
        auto value = it->get<std::int64_t>();
        return value > 0 && value <= std::numeric_limits<std::int32_t>::max()
                   ? static_cast<std::int32_t>(value)
                   : 0;
    };
    const std::int32_t server = pidField("Pid");
    if (server == 0) return std::nullopt;
    std::vector<std::int32_t> pids{server};
    if (auto supervisor = pidField("PPid"); supervisor != 0) pids.push_back(supervisor);
    return pids;
}

MountConfigRead readMountConfig(const std::string& mountPath, Clock::Duration timeout) {
    MountConfigRead result;
    // A read still waiting is waited for again rather than joined by another thread: a hung mount
    // keeps one thread, and its answer, once the mount answers or dies, serves the next caller.
    ConfigReadSlot slot;
    bool start = readsInFlight().withLock([&](auto& reads) {
        auto [it, inserted] = reads.try_emplace(mountPath);
        if (inserted) it->second = std::make_shared<OnceSlot<RegularFileRead>>();
        slot = it->second;
        return inserted;
    });
    if (start) {
        try {
            std::thread([mountPath, slot] {
                setCurrentThreadName("NimbrelConfig");
                auto read = readConfigFile(mountPath);
                readsInFlight().withLock([&](auto& reads) { reads.erase(mountPath); });
                slot->set(std::move(read));
            }).detach();
        } catch (const std::system_error&) {
            readsInFlight().withLock([&](auto& reads) { reads.erase(mountPath); });
            RegularFileRead failed;
            failed.error = EAGAIN;
            slot->set(failed);
        }
    }
    auto read = slot->waitFor(std::max(timeout, Clock::Duration::zero()));
    if (!read) {
        result.timedOut = true;
        return result;
    }
    if (read->ok()) result.pids = parseMountConfigPIDs(read->data);
    return result;
}

std::vector<std::int32_t> parseDaemonPIDs(std::string_view text, std::string_view mountPath,
                                          const std::optional<std::vector<std::int32_t>>& named) {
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
        auto rest = mountArguments(command);
        if (!rest) continue;
        const bool serves = named ? std::find(named->begin(), named->end(), *pid) != named->end()
                                  : namesMountPoint(*rest, mountPath);
        if (serves) pids.push_back(*pid);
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

void signalDaemon(std::int32_t pid, int signal, uid_t uid, std::string_view mountPath,
                  const std::optional<std::vector<std::int32_t>>& named) {
    if (pid <= 0) return;
    int pidfd = pidfdOpen(pid);
    if (pidfd < 0) return;
    // From here on the pidfd names one process for good; check that it is still the daemon we
    // listed before signalling it.
    auto command = commandLine(pid);
    bool stillOurs =
        command && processRunsAs(pid, uid) &&
        !parseDaemonPIDs(std::to_string(pid) + " " + *command, mountPath, named).empty();
    if (stillOurs) pidfdSendSignal(pidfd, signal);
    ::close(pidfd);
}

}  // namespace nimbrel
