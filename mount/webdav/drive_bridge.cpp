#include "mount/webdav/drive_bridge.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "core/detached_launch.hpp"

#include "core/mount_log.hpp"
#include "core/output_tail.hpp"
#include "core/paths.hpp"
#include "core/process_runner.hpp"
#include "core/script_secrets.hpp"
#include "core/settings_store.hpp"
#include "core/systemd_user_manager.hpp"
#include "platform/errno_text.hpp"
#include "platform/file_util.hpp"
#include "platform/loopback_listener.hpp"
#include "platform/processes.hpp"
#include "platform/text_util.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf8.hpp"

namespace nimbrel {

namespace {

// The script OwnDriveBridge::configureShared named; empty: the bundle's.
std::string& sharedBridgeScript() {
    static std::string script;
    return script;
}

constexpr std::string_view bridgePrefix = "drive bridge: ";

// The bridge's last lines with the script's own prefix dropped, as a dialog shows them.
std::string bridgeLines(std::string_view output) {
    const std::string tail = outputTail(output, 3);
    std::string lines;
    for (auto line : splitView(tail, '\n')) {
        if (line.starts_with(bridgePrefix)) line.remove_prefix(bridgePrefix.size());
        if (!lines.empty()) lines += '\n';
        lines += line;
    }
    return lines;
}

// The number that ends `line` after `prefix`.
std::optional<int> numberAfter(std::string_view line, std::string_view prefix) {
    if (!line.starts_with(prefix) || line.size() == prefix.size()) return std::nullopt;
    int value = 0;
    for (char c : line.substr(prefix.size())) {
        if (!isAsciiDigit(c) || value > 1000) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// The wrapper's closing notes, the last line of the bridge's log.
constexpr std::string_view endedNote = "drive bridge: ended with status ";
constexpr std::string_view killedNote = "drive bridge: killed by signal ";

// Why our own bridge ended, from its log: the words of a dialog.
std::string ownBridgeEnding(std::string_view log) {
    while (!log.empty() && (log.back() == '\n' || log.back() == '\r')) log.remove_suffix(1);
    const auto cut = log.rfind('\n');
    const std::string_view note = cut == std::string_view::npos ? log : log.substr(cut + 1);
    const std::string_view before =
        cut == std::string_view::npos ? std::string_view() : log.substr(0, cut);
    std::string lines;
    if (auto signal = numberAfter(note, killedNote)) {
        lines = bridgeLines(before);
        return "The drive's bridge stopped unexpectedly (killed by signal " +
               std::to_string(*signal) + ")." +
               (lines.empty() ? std::string() : " Its last lines:\n" + lines);
    }
    const auto status = numberAfter(note, endedNote);
    lines = bridgeLines(status ? before : log);
    if (!lines.empty()) return "The drive's bridge stopped: " + lines + ".";
    return "The drive's bridge stopped" +
           (status ? " (exit status " + std::to_string(*status) + ")" : std::string()) +
           " without saying why.";
}

// The last part of one file, up to `size` bytes.
std::string fileTail(const std::string& path, off_t size) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return {};
    const off_t end = ::lseek(fd.get(), 0, SEEK_END);
    if (end < 0 || ::lseek(fd.get(), std::max<off_t>(0, end - size), SEEK_SET) < 0) return {};
    std::string bytes;
    readToEnd(fd.get(), bytes, static_cast<std::size_t>(size) * 2);
    return bytes;
}

// The last part of the bridge's log, enough for its closing lines: with the end of the part the
// log's writer moved aside when the log itself is short, so that lines written just before it
// was moved still show.
std::string logTail(const std::string& path) {
    constexpr off_t tailSize = 16 * 1024;
    std::string bytes = fileTail(path, tailSize);
    if (bytes.size() < static_cast<std::size_t>(tailSize))
        bytes = fileTail(path + ".1", tailSize - static_cast<off_t>(bytes.size())) + bytes;
    return decodeUtf8Lossy(bytes);
}

bool isBash(std::string_view program) {
    return lastPathComponent(program) == "bash";
}

// The log's writer runs under this name ($0), by which /proc tells it.
constexpr std::string_view logWriterName = "nimbrel-storage-drive-bridge-log";

// Whether a command line is one the bridge's session runs: its wrapper (and the wrapper's
// subshells), the bridge's script `script` (and its subshells), the log's writer, rclone, and the
// script's helpers that may take a while (the keyring lookup and its time limit, the settings'
// check, the certificates' tools, the certificates' lock). Nothing else of the session is ever
// taken for the bridge or signalled.
bool isBridgeCommand(const std::vector<std::string>& args, const std::string& script) {
    if (args.empty()) return false;
    const std::string_view program = lastPathComponent(args[0]);
    if (program == "bash") {
        if (args.size() >= 4 && args[1] == "-c" && args[3] == OwnDriveBridge::wrapperName)
            return true;
        return args.size() >= 2 && !script.empty() && args[1] == script;
    }
    if (args[0] == logWriterName) return true;
    for (std::string_view helper :
         {"rclone", "timeout", "secret-tool", "python3", "openssl", "flock"}) {
        if (program == helper) return true;
    }
    return false;
}

// The bridge's script a wrapper of ours runs, when `pid` is one: our uid, alive, the leader of its
// session, bash by its executable, and the wrapper's command line; started at `startTime` when
// that is known.
std::optional<std::string> ourWrapperScript(pid_t pid, const ProcessFacts& facts,
                                            std::optional<unsigned long long> startTime) {
    if (facts.uid != ::geteuid() || facts.state == 'Z' || facts.session != pid) return std::nullopt;
    if (startTime && facts.startTime != *startTime) return std::nullopt;
    std::error_code error;
    std::string executable =
        std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
    // A bash replaced by an update while it runs.
    constexpr std::string_view deleted = " (deleted)";
    if (executable.ends_with(deleted)) executable.resize(executable.size() - deleted.size());
    if (error || !isBash(executable)) return std::nullopt;
    auto args = processArguments(pid);
    if (args.size() < 4 || !isBash(args[0]) || args[1] != "-c" ||
        args[3] != OwnDriveBridge::wrapperName)
        return std::nullopt;
    return args.size() >= 5 ? args[4] : std::string();
}

// What the pid file holds: the wrapper's pid and start time (none in a file an earlier version
// wrote).
struct PidRecord {
    pid_t pid = 0;
    std::optional<unsigned long long> startTime;
};

std::optional<PidRecord> readPidFile(const std::string& path) {
    auto text = readWholeFile(path);
    if (!text) return std::nullopt;
    long pid = 0;
    std::istringstream in(*text);
    if (!(in >> pid) || pid <= 1 || pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
    PidRecord record{static_cast<pid_t>(pid), std::nullopt};
    unsigned long long startTime = 0;
    if (in >> startTime) record.startTime = startTime;
    return record;
}

// Written whole under another name and renamed, so that a reader sees the old record or the new.
bool writePidFile(const std::string& path, const PidRecord& record) {
    const std::string temporary = path + ".new";
    UniqueFd fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return false;
    const bool written =
        writeAll(fd.get(), std::to_string(record.pid) + " " +
                               std::to_string(record.startTime.value_or(0)) + "\n");
    fd.reset();
    return written && ::rename(temporary.c_str(), path.c_str()) == 0;
}

// The processes of the bridge the pid file names, each proven ours: the wrapper while it runs,
// and the members of its session that are of ours, started at or after it, and run a command of
// the bridge's. Once the wrapper is gone its session may still hold the bridge (its pid can't be
// given to anyone else while the session lasts), but only what is proven that way. Nothing when
// the pid now names another process, or the wrapper is gone and the record has no start time.
std::vector<pid_t> provenBridge(const PidRecord& record, const std::string& ownScript) {
    std::vector<pid_t> proven;
    unsigned long long since = 0;
    std::string script = ownScript;
    auto facts = processFacts(record.pid);
    if (facts && record.startTime && facts->startTime != *record.startTime)
        return proven;  // the pid is another process's now
    if (auto wrapped =
            facts ? ourWrapperScript(record.pid, *facts, record.startTime) : std::nullopt) {
        since = facts->startTime;
        if (!wrapped->empty()) script = *wrapped;
    } else if (record.startTime) {
        since = *record.startTime;  // the wrapper is gone, or the process it names isn't one
    } else {
        return proven;
    }
    forEachOwnProcess([&](pid_t pid, const ProcessFacts& member) {
        if (member.session != record.pid || member.startTime < since) return;
        if (pid == record.pid) {
            if (ourWrapperScript(pid, member, record.startTime)) proven.push_back(pid);
            return;
        }
        if (isBridgeCommand(processArguments(pid), script)) proven.push_back(pid);
    });
    return proven;
}

// The wrapper that leads the bridge's session: it runs the script ($1) with its output going to
// the log ($2) through a small writer, then notes how the script ended as the log's last line. A
// TERM or HUP to the session ends the script; the wrapper notes it first.
//
// The writer keeps the log bounded: past 1 MiB it moves it aside to <log>.1 and starts a new one,
// and it folds the "http: TLS handshake error" lines rclone writes for every client it refuses
// (another account can make thousands a second) into one line per minute saying how many were
// left out. The wrapper holds the pipe between them open both ways, so that a writer that is
// killed costs the bridge nothing (no SIGPIPE, no full pipe): a new one takes over where it
// stopped, with a line saying so. The writer ignores TERM and HUP, so that it writes the bridge's
// last words when the session is ended; it ends when the pipe does. Its own error output, and
// bash's "Killed" line, go nowhere.
constexpr const char* wrapperScript = R"sh(trap : TERM HUP INT
exec >/dev/null 2>&1
umask 077
log=$2
exec {pipe}<> <(:) {idle}<> <(:)
nap() { read -r -t "$1" -u "$idle"; }
awk=(awk)
command -v mawk >/dev/null && awk=(mawk -W interactive)
writer=
start_writer() {
    local size
    size=$(stat -c %s -- "$log") || size=0
    (
        trap '' TERM HUP INT
        export NB_BRIDGE_LOG=$log NB_BRIDGE_LOG_SIZE=$size
        exec -a nimbrel-storage-drive-bridge-log "${awk[@]}" '
function quoted(s) { gsub(q, q "\\" q q, s); return q s q }
function put(text) {
    if (size > 0 && size + length(text) + 1 > limit) {
        close(file)
        system("mv -f -- " quoted(file) " " quoted(file ".1"))
        size = 0
    }
    print text >>file
    fflush(file)
    size += length(text) + 1
}
function fold() {
    if (folded) put("drive bridge: " folded " more \"http: TLS handshake error\" line" (folded > 1 ? "s" : "") " in the minute " minute " left out")
    folded = 0
}
BEGIN { q = sprintf("%c", 39); file = ENVIRON["NB_BRIDGE_LOG"]; size = ENVIRON["NB_BRIDGE_LOG_SIZE"] + 0; limit = 1048576 }
/^[0-9][0-9][0-9][0-9]\/[0-9][0-9]\/[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] http: TLS handshake error / {
    if (substr($0, 1, 16) == minute) { folded++; next }
    fold(); minute = substr($0, 1, 16)
}
{ fold(); put($0) }
END { fold() }' </proc/self/fd/"$pipe" {pipe}<&- {idle}<&-
    ) &
    writer=$!
}
/bin/bash "$1" </dev/null >/proc/self/fd/"$pipe" 2>&1 {pipe}>&- {idle}<&- &
script=$!
while :; do
    [ -n "$writer" ] || start_writer
    ended=
    wait -n -p ended "$script" "$writer"
    status=$?
    [ "$ended" = "$script" ] && break
    if [ "$ended" = "$writer" ]; then
        writer=
        echo "drive bridge: the log's writer ended (status $status); starting it again" >>"$log"
        nap 1
    fi
done
exec {pipe}>&-
for ((i = 0; i < 50; i++)); do kill -0 "$writer" || break; nap 0.1; done
kill -KILL "$writer"
wait "$writer"
if [ "$status" -gt 128 ]; then
    echo "drive bridge: killed by signal $((status - 128))" >>"$log"
else
    echo "drive bridge: ended with status $status" >>"$log"
fi
)sh";

}  // namespace

std::string driveBridgeStateDirectory() {
    if (const char* over = std::getenv("NIMBREL_STORAGE_BRIDGE_STATE_DIR"); over && over[0] == '/')
        return over;
    return stateDirectory();
}

DriveBridgeTls driveBridgeTls() {
    const std::string dir = driveBridgeStateDirectory() + "/bridge-tls/";
    return {dir + "ca.pem", dir + "client.pem", dir + "client.key"};
}

std::string driveBridgeRestartCommand() {
    return "systemctl --user restart " + std::string(driveBridgeUnitName);
}

struct OwnDriveBridge::State {
    std::mutex mutex;
    // Why the last start failed before a bridge ran.
    std::optional<std::string> startFailure;
    // Wrappers being ended by stop(): their end is ours, not a failure.
    std::set<pid_t> stopping;

    bool isStopping(pid_t pid) {
        std::lock_guard lock(mutex);
        return stopping.contains(pid);
    }
};

OwnDriveBridge::OwnDriveBridge(std::string script)
    : script_(std::move(script)), state_(std::make_shared<State>()) {}

OwnDriveBridge::~OwnDriveBridge() = default;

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

std::string OwnDriveBridge::pidFile() {
    return driveBridgeStateDirectory() + "/drive-bridge.pid";
}

std::string OwnDriveBridge::logFile() {
    return driveBridgeStateDirectory() + "/drive-bridge.log";
}

std::optional<std::string> OwnDriveBridge::start() {
    std::lock_guard run(runMutex_);
    auto failed = [this](std::string why) {
        std::lock_guard lock(state_->mutex);
        state_->startFailure = why;
        return std::optional<std::string>(std::move(why));
    };
    if (::access(script_.c_str(), R_OK) != 0)
        return failed("drive-bridge.sh can't be read at " + script_);
    const std::string pidPath = pidFile();
    if (auto record = readPidFile(pidPath); record && !provenBridge(*record, script_).empty())
        return std::nullopt;  // ours already, maybe from an earlier run: no second one

    const std::string folder = driveBridgeStateDirectory();
    if (!makePrivateDirectories(folder)) return failed("can't create " + folder);
    const std::string logPath = logFile();
    // This run's log only: an earlier run's lines would read as this one's.
    ::unlink((logPath + ".1").c_str());
    UniqueFd log(::open(logPath.c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (log.get() < 0) return failed("can't write " + logPath + ": " + errnoText(errno));
    // Its end while we live: reaped, and told in the mount log unless we ended it.
    std::shared_ptr<pid_t> started = std::make_shared<pid_t>(-1);
    auto launch =
        startDetached("/bin/bash", {"-c", wrapperScript, wrapperName, script_, logPath}, log.get(),
                      [state = state_, logPath, started](DetachedLaunch::Ending, int) {
                          {
                              std::lock_guard lock(state->mutex);
                              if (state->stopping.contains(*started)) return;
                          }
                          MountLog::write("drive bridge: the bridge we started failed: " +
                                          ownBridgeEnding(logTail(logPath)));
                      });
    if (launch.pid < 0) return failed("its start failed: " + launch.error);
    {
        std::lock_guard lock(state_->mutex);
        *started = launch.pid;
        state_->stopping.erase(launch.pid);  // a pid an ended bridge had before
        state_->startFailure.reset();
    }
    // A wrapper that has already ended records 0, which proves nothing.
    const PidRecord record{launch.pid, processFacts(launch.pid).value_or(ProcessFacts{}).startTime};
    if (!writePidFile(pidPath, record)) {
        const int error = errno;
        // Nothing could find it again: it does not stay.
        {
            std::lock_guard lock(state_->mutex);
            state_->stopping.insert(launch.pid);
        }
        for (pid_t member : provenBridge(record, script_)) ::kill(member, SIGKILL);
        return failed("can't write " + pidPath + ": " + errnoText(error));
    }
    MountLog::write("drive bridge: started the drive's bridge itself (" + script_ +
                    "): no user service manager answers; its words are in " + logPath);
    return std::nullopt;
}

std::optional<std::string> OwnDriveBridge::restart() {
    stop();
    return start();
}

void OwnDriveBridge::stop() {
    std::lock_guard run(runMutex_);
    const std::string pidPath = pidFile();
    auto record = readPidFile(pidPath);
    if (!record) return;
    auto proven = [&] { return provenBridge(*record, script_); };
    if (!proven().empty()) {
        {
            std::lock_guard lock(state_->mutex);
            state_->stopping.insert(record->pid);
        }
        MountLog::write("drive bridge: ending the bridge (session " + std::to_string(record->pid) +
                        ")");
        // Every proven process of its session, whatever group a helper of the script made for
        // itself; looked at again for each signal, so that one started meanwhile is not missed.
        auto signalAll = [&](int signal) {
            for (pid_t member : proven()) ::kill(member, signal);
        };
        auto endedWithin = [&](Clock::Duration limit) {
            const auto deadline = std::chrono::steady_clock::now() + limit;
            while (!proven().empty()) {
                if (std::chrono::steady_clock::now() >= deadline) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            return true;
        };
        signalAll(SIGTERM);
        if (!endedWithin(ProcessRunner::killGrace)) {
            signalAll(SIGKILL);
            endedWithin(ProcessRunner::killGrace);
        }
    }
    ::unlink(pidPath.c_str());
}

bool OwnDriveBridge::running() const {
    auto record = readPidFile(pidFile());
    return record && !provenBridge(*record, script_).empty();
}

std::optional<std::string> OwnDriveBridge::failure() const {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->startFailure) return state_->startFailure;
    }
    auto record = readPidFile(pidFile());
    if (!record || state_->isStopping(record->pid) || !provenBridge(*record, script_).empty())
        return std::nullopt;
    return ownBridgeEnding(logTail(logFile()));
}

std::optional<pid_t> driveBridgeListenerPid(int port) {
    const uid_t self = ::geteuid();
    std::set<std::string> sockets;
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        auto table = readWholeFile(path);
        if (!table) continue;
        for (const auto& socket : loopbackListenerSocketsIn(*table, port)) {
            // Another account's listener may take the connections meant for ours.
            if (socket.uid != self) return std::nullopt;
            sockets.insert("socket:[" + std::to_string(socket.inode) + "]");
        }
    }
    if (sockets.empty()) return std::nullopt;
    std::optional<pid_t> holder;
    forEachOwnProcess([&](pid_t pid, const ProcessFacts&) {
        if (holder) return;
        auto args = processArguments(pid);
        if (args.size() < 3 || lastPathComponent(args[0]) != "rclone" || args[1] != "serve" ||
            args[2] != "webdav")
            return;
        for (const auto& file : openFilesOf(pid)) {
            if (sockets.contains(file.target)) {
                holder = pid;
                break;
            }
        }
    });
    return holder;
}

}  // namespace nimbrel
