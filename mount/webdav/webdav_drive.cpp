#include "mount/webdav/webdav_drive.hpp"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>
#include <thread>
#include <vector>

#include "core/file_probe.hpp"
#include "core/mount_log.hpp"
#include "core/output_tail.hpp"
#include "core/paths.hpp"
#include "core/process_runner.hpp"
#include "mount/mount_point.hpp"
#include "mount/unmount_tool.hpp"
#include "mount/webdav/drive_bridge.hpp"
#include "mount/webdav/upload_watch.hpp"
#include "mount/webdav/write_cache.hpp"
#include "platform/errno_text.hpp"
#include "platform/file_util.hpp"
#include "platform/loopback_http.hpp"
#include "platform/loopback_listener.hpp"
#include "platform/text_util.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf8.hpp"

namespace nimbrel {

namespace {

// The host goes into rclone's connection string and into the mount point's path, so only plain
// host names and IPv4 addresses are accepted: no quotes, commas, colons or slashes, no "." or
// ".." labels.
bool isPlainHostName(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    std::size_t start = 0;
    while (start <= host.size()) {
        std::size_t end = host.find('.', start);
        if (end == std::string_view::npos) end = host.size();
        std::string_view label = host.substr(start, end - start);
        if (label.empty() || label.size() > 63) return false;
        for (char c : label) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-';
            if (!ok) return false;
        }
        if (label.front() == '-' || label.back() == '-') return false;
        start = end + 1;
    }
    return true;
}

std::string fileCount(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " file" : " files");
}

// Where files that never reached the bucket are kept aside.
std::string keepRoot(const WebDAVDriveConfig& config) {
    return config.unsentFilesDirectory.empty() ? defaultUnsentFilesDirectory()
                                               : config.unsentFilesDirectory;
}

// A dialog's text naming what keepUnsentFiles() did: "N files<kept> <folder>:" and
// "N files<failed>", each followed by the files on lines of their own (the user looks for each by
// its name), up to 20: the rest are only counted, since `onKept` and `onFailed`, told of every
// file, name each in the mount log. Empty when nothing was moved or left.
std::string keptFilesText(const KeptFiles& outcome, std::string_view kept, std::string_view failed,
                          const std::function<void(const KeptFiles::Kept&)>& onKept,
                          const std::function<void(const KeptFiles::Failed&)>& onFailed) {
    constexpr std::size_t listed = 20;
    std::string message;
    auto list = [&](const auto& files, const std::string& heading, const auto& tell,
                    const auto& name) {
        if (files.empty()) return;
        if (!message.empty()) message += "\n";
        message += fileCount(files.size()) + heading;
        for (std::size_t i = 0; i < files.size(); ++i) {
            tell(files[i]);
            if (i < listed) message += "\n" + name(files[i]);
        }
        if (files.size() > listed)
            message += "\n… and " + std::to_string(files.size() - listed) +
                       " more, each named in the mount log.";
    };
    list(outcome.kept, std::string(kept) + escapedName(outcome.folder) + ":", onKept,
         [](const KeptFiles::Kept& file) { return escapedName(file.path); });
    list(outcome.failed, std::string(failed), onFailed, [](const KeptFiles::Failed& file) {
        return escapedName(file.path) + " (" + file.reason + ")";
    });
    return message;
}

// Makes `path` and any missing parents, each new one 0700; the reason when it can't.
std::optional<std::string> makePrivateFolders(const std::string& path) {
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return "can't create " + part + ": " + errnoText(errno);
        if (slash == std::string::npos) break;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return path + " is not a folder";
    return std::nullopt;
}

long long wholeSeconds(Clock::Duration d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

std::string sha256Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        return {};
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0xf];
    }
    return text;
}

// Written whole under another name and renamed, so that a reader sees the old text or the new.
bool writeFileAtomically(const std::string& path, std::string_view text) {
    const std::string temporary = path + ".new";
    UniqueFd fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return false;
    const bool written = writeAll(fd.get(), text);
    fd.reset();
    return written && ::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace

WebDAVDrive::WebDAVDrive(WebDAVDriveConfig config)
    : config_(std::move(config)),
      serverURL_("https://" + config_.bridgeHost + ":" + std::to_string(config_.bridgePort) + "/") {
}

WebDAVDrive& WebDAVDrive::shared() {
    static WebDAVDrive instance([] {
        WebDAVDriveConfig config;
        config.bridge = SystemBridgeRunner::shared();
        // The watch lives as long as the process, like this drive.
        config.uploadWatch =
            std::shared_ptr<UploadWatch>(std::shared_ptr<void>(), &UploadWatch::shared());
        // A save that ran out of room in the write cache is taken out before rclone sends it.
        UploadWatch::shared().setEntryObserver(
            [](std::string_view entry) { WebDAVDrive::shared().keepCutShortSave(entry); });
        return config;
    }());
    return instance;
}

std::string WebDAVDrive::mountPointPath() const {
    return volumePath(config_.bridgeHost);
}

std::optional<std::string> WebDAVDrive::listedMountPoint() {
    // Read again only when the kernel reports a mount or unmount.
    auto listing = cachedMountListing(config_.mountTable);
    if (!listing) return std::nullopt;
    // A drive mounted before the bridge spoke TLS is listed with its plain URL: still ours.
    const std::string prefixes[] = {
        serverURL_ + " on ",
        "http://" + serverURL_.substr(std::string_view("https://").size()) + " on "};
    const std::string volumes = volumesDirectory() + "/";
    for (auto line : splitView(*listing, '\n')) {
        auto prefixOf = std::find_if(std::begin(prefixes), std::end(prefixes),
                                     [&](const std::string& p) { return line.starts_with(p); });
        if (prefixOf == std::end(prefixes)) continue;
        const std::string& prefix = *prefixOf;
        std::size_t type = line.find(" (webdav");
        if (type == std::string_view::npos) continue;
        if (type < prefix.size()) continue;
        auto point = line.substr(prefix.size(), type - prefix.size());
        // Only a mount in our volumes folder is the drive.
        if (!point.starts_with(volumes)) continue;
        return std::string(point);
    }
    return std::nullopt;
}

std::optional<std::string> WebDAVDrive::mountedURL() {
    auto point = listedMountPoint();
    const bool live = point && !isDeadMount(*point);
    observe(live);
    if (!live) return std::nullopt;
    return point;
}

std::optional<std::string> WebDAVDrive::foreignListener() const {
    const std::string port = std::to_string(config_.bridgePort);
    auto listener = loopbackListenerOwner(config_.bridgePort, config_.owner);
    switch (listener.kind) {
        case LoopbackListener::Kind::none:
        case LoopbackListener::Kind::ours:
            return std::nullopt;
        case LoopbackListener::Kind::foreign: {
            std::string why = "Port " + port + " on 127.0.0.1 is held by another user (uid " +
                              std::to_string(listener.uid) +
                              "), not by your drive's bridge: nothing was sent to it. Ask whoever "
                              "runs it to stop it, then start the bridge again.";
            noteRefusal(why);
            return why;
        }
        case LoopbackListener::Kind::unknown:
            return "Can't tell who listens on port " + port +
                   " on 127.0.0.1 (/proc/net/tcp can't be read): nothing was sent to it.";
    }
    return std::nullopt;
}

std::optional<std::string> WebDAVDrive::bridgeRefusal() const {
    if (auto why = foreignListener()) return why;
    return refusal_.get();
}

void WebDAVDrive::noteRefusal(std::optional<std::string> why) const {
    const bool fresh = refusal_.withLock([&](std::optional<std::string>& last) {
        const bool changed = why && why != last;
        last = why;
        return changed;
    });
    if (fresh) MountLog::write("webdav: " + *why);
}

DriveBridgeTls WebDAVDrive::tls() const {
    return config_.tls.caFile.empty() ? driveBridgeTls() : config_.tls;
}

std::optional<std::string> WebDAVDrive::missingTlsFile() const {
    const auto files = tls();
    for (const auto* file : {&files.caFile, &files.clientCertFile, &files.clientKeyFile}) {
        if (::access(file->c_str(), R_OK) != 0)
            return "The drive's bridge has not made its certificates yet (" + *file + ": " +
                   errnoText(errno) + "); it makes them when it starts.";
    }
    return std::nullopt;
}

void WebDAVDrive::fail(DriveMountError error) {
    error_.set(error.detail());
    throw error;
}

std::string WebDAVDrive::mount(std::stop_token stop) {
    if (auto listed = listedMountPoint()) {
        if (!isDeadMount(*listed)) {
            // Mounted, maybe by an earlier run of ours: it serves only while its bridge answers.
            requireBridge(stop);
            observe(true);
            error_.set(std::nullopt);
            return *listed;
        }
        if (auto why = detachDeadMount(*listed, stop))
            fail(DriveMountError::mountFailed(
                *listed + " stopped answering and couldn't be detached: " + *why));
    }
    if (!isPlainHostName(config_.bridgeHost) || config_.bridgePort < 1 ||
        config_.bridgePort > 65535)
        fail(DriveMountError::serverUnreachable(serverURL_));
    requireBridge(stop);
    auto url = mountViaRclone(stop);
    // What an earlier mount left unsent is kept aside and named, like an unmount's.
    error_.set(keepStrayFiles());
    return url;
}

void WebDAVDrive::requireBridge(std::stop_token stop) {
    if (auto why = foreignListener()) fail(DriveMountError::mountFailed(*why));
    std::optional<std::string> bridgeFailure;
    auto answer = askBridge(reachabilityTimeout, stop);
    std::optional<int> status;
    if (answer.kind == LoopbackAnswer::Kind::status) status = answer.status;
    // A bridge that takes the connection but never finishes the handshake runs on without
    // answering (stopped, wedged): a start would find it running; it is ended and started anew.
    if (!status)
        status = startBridgeAndWait(stop, bridgeFailure,
                                    answer.kind == LoopbackAnswer::Kind::handshakeTimedOut);
    if (!status) {
        // Taken while the bridge was being started, or held by another program: say so rather
        // than "not responding".
        if (auto why = bridgeRefusal()) fail(DriveMountError::mountFailed(*why));
        if (bridgeFailure) fail(DriveMountError::mountFailed(*bridgeFailure));
        if (auto why = missingTlsFile()) fail(DriveMountError::mountFailed(*why));
        fail(DriveMountError::serverUnreachable(
            serverURL_, config_.bridge ? config_.bridge->silenceAdvice() : std::string()));
    }
    if (*status >= 500) fail(DriveMountError::mountFailed(failingBridgeText(*status, stop)));
}

bool WebDAVDrive::isServerReachable(Clock::Duration timeout, std::stop_token stop) const {
    auto status = bridgeStatus(timeout, std::move(stop));
    return status && *status < 500;
}

std::string WebDAVDrive::failingBridgeText(int status, std::stop_token stop) const {
    // Most often the bucket behind it refuses: the bridge's own look at it says how.
    std::string text = "The drive's bridge at " + serverURL_ +
                       " answers, but can't serve the bucket (HTTP " + std::to_string(status) + ")";
    if (auto verdict = config_.bridge ? config_.bridge->checkBucket(stop) : std::nullopt)
        text += ": " + *verdict;
    text += ".";
    if (auto where = config_.bridge ? config_.bridge->journalAdvice() : std::string();
        !where.empty())
        text += " " + where;
    return text;
}

std::optional<int> WebDAVDrive::bridgeStatus(Clock::Duration timeout, std::stop_token stop) const {
    auto answer = askBridge(timeout, std::move(stop));
    if (answer.kind != LoopbackAnswer::Kind::status) return std::nullopt;
    return answer.status;
}

LoopbackAnswer WebDAVDrive::askBridge(Clock::Duration timeout, std::stop_token stop) const {
    if (stop.stop_requested()) return {};
    if (auto why = missingTlsFile()) {
        noteRefusal(std::nullopt);
        return {LoopbackAnswer::Kind::noFiles, 0, *why};
    }
    const std::string host = config_.bridgeHost == "localhost" ? "127.0.0.1" : config_.bridgeHost;
    const auto files = tls();
    auto answer = loopbackHttpsHead(host, config_.bridgePort,
                                    {files.caFile, files.clientCertFile, files.clientKeyFile},
                                    timeout, std::move(stop));
    switch (answer.kind) {
        case LoopbackAnswer::Kind::status:
        case LoopbackAnswer::Kind::refused:
        case LoopbackAnswer::Kind::handshakeTimedOut:
        case LoopbackAnswer::Kind::noAnswer:
            noteRefusal(std::nullopt);
            return answer;
        case LoopbackAnswer::Kind::noFiles:
            noteRefusal("The drive's bridge certificates can't be used (" + answer.detail +
                        "); the bridge makes them again when it starts.");
            return answer;
        case LoopbackAnswer::Kind::stranger:
            break;
    }
    // Our own bridge failing the check has certificates that no longer match ours: not another
    // program (the probe calls it stale certificates).
    if (config_.bridge && config_.bridge->holdsPort(config_.bridgePort)) {
        noteRefusal("The drive's bridge on port " + std::to_string(config_.bridgePort) +
                    " fails the check against your bridge's certificates (" + answer.detail +
                    "): they no longer match. Restarting the bridge makes them again.");
        return answer;
    }
    // Not our bridge: the kernel's tables may name whose it is.
    const std::string port = std::to_string(config_.bridgePort);
    auto listener = loopbackListenerOwner(config_.bridgePort, config_.owner);
    const std::string whose = listener.kind == LoopbackListener::Kind::foreign
                                  ? " (uid " + std::to_string(listener.uid) + ")"
                                  : std::string();
    noteRefusal("Another program" + whose + " holds port " + port +
                " on 127.0.0.1, not your drive's bridge: it failed the check against your "
                "bridge's certificate (" +
                answer.detail +
                "), so nothing was sent to it. Stop that program, then open the drive again.");
    return answer;
}

MountProbeResult WebDAVDrive::probe(Clock::Duration timeout, std::stop_token stop) {
    const int port = config_.bridgePort;
    auto listed = listedMountPoint();
    if (!listed) return MountProbeResult::notMounted();
    // A bounded look into the mount: its rclone gone answers ENOTCONN to everything.
    if (isDeadMount(*listed)) return MountProbeResult::mountDead();
    // Read-only for want of space, or about to be: said before a save can fail.
    if (auto cause = cacheSpaceCause()) return *cause;
    // The mount holds the files it was started with in memory: renewed ones fail its uploads
    // while every fresh check (which reads the new files) passes.
    if (auto change = mountedTlsChange()) return MountProbeResult::certificatesStale(port, *change);
    // Another account on the port gets nothing; the bridge can't listen until it leaves.
    auto listener = loopbackListenerOwner(port, config_.owner);
    if (listener.kind == LoopbackListener::Kind::foreign)
        return MountProbeResult::portHeld(port, listener.uid);
    auto answer = askBridge(timeout, stop);
    switch (answer.kind) {
        case LoopbackAnswer::Kind::status:
            if (answer.status >= 500)
                return MountProbeResult::bucketSilent(port,
                                                      "HTTP " + std::to_string(answer.status));
            return MountProbeResult::healthy();
        case LoopbackAnswer::Kind::noAnswer:
            // Cancelled: what it found does not matter any more.
            if (stop.stop_requested()) return MountProbeResult::healthy();
            return MountProbeResult::bucketSilent(
                port, "no answer within " + std::to_string(wholeSeconds(timeout)) + " s");
        case LoopbackAnswer::Kind::refused:
            return MountProbeResult::bridgeDown(port);
        case LoopbackAnswer::Kind::handshakeTimedOut:
            return MountProbeResult::bridgeSilent(port);
        case LoopbackAnswer::Kind::noFiles:
            return MountProbeResult::certificatesStale(port, answer.detail);
        case LoopbackAnswer::Kind::stranger:
            break;
    }
    if (config_.bridge && config_.bridge->holdsPort(port))
        return MountProbeResult::certificatesStale(
            port, "the bridge fails the check against them: " + answer.detail);
    return MountProbeResult::portHeld(
        port, listener.kind == LoopbackListener::Kind::ours ? listener.uid : config_.owner);
}

std::string WebDAVDrive::recover(const MountProbeResult& cause, std::stop_token stop) {
    using Kind = MountProbeResult::Kind;
    switch (cause.kind) {
        case Kind::bridgeSilent: {
            // The drive stays mounted: an unmount would first have to drain the write cache,
            // which only the bridge can take.
            std::optional<std::string> failure;
            auto status = startBridgeAndWait(stop, failure, true);
            if (!status) {
                if (failure) fail(DriveMountError::mountFailed(*failure));
                fail(DriveMountError::serverUnreachable(
                    serverURL_, config_.bridge ? config_.bridge->silenceAdvice() : std::string()));
            }
            return mount(std::move(stop));
        }
        case Kind::certificatesStale: {
            // A bridge that fails the check (its certificates expired, not yet valid, or made
            // anew while it ran) or whose files are gone is restarted first: its script makes
            // what is missing or out of date.
            auto answer = askBridge(reachabilityTimeout, stop);
            if (answer.kind != LoopbackAnswer::Kind::status && config_.bridge) {
                std::optional<std::string> failure;
                if (!startBridgeAndWait(stop, failure, true) && failure)
                    fail(DriveMountError::mountFailed(*failure));
            }
            return remountKeepingCache(std::move(stop));
        }
        case Kind::cacheDiskLow:
            return remountForSpace(spaceWantsReadOnly(), std::move(stop));
        case Kind::bucketSilent:
        case Kind::portHeld:
            // Nothing of ours to mend: the bridge is fine, or can't listen until the port is free.
            if (auto listed = listedMountPoint()) return *listed;
            return mount(std::move(stop));
        default:
            // A bridge that is down is started (the drive stays mounted); a dead mount is
            // detached and mounted again; a drive gone from the table is mounted again.
            return mount(std::move(stop));
    }
}

std::string WebDAVDrive::remountKeepingCache(std::stop_token stop) {
    auto url = listedMountPoint();
    if (!url || isDeadMount(*url)) return mount(std::move(stop));
    drainWriteCache(stop, {}, std::min(config_.drainStallLimit, remountDrainStall));
    if (stop.stop_requested()) fail(DriveMountError::mountFailed("The remount was cancelled."));
    auto result =
        runUnmountTool({config_.umountPath, config_.fusermountPath},
                       config_.mountTable.viewerUid == 0, *url, false, unmountTimeLimit, stop);
    if (listedMountPoint()) fail(DriveMountError::unmountFailed(outputTail(result.output, 3)));
    observe(false);
    if (auto left = unsentFiles(cacheDirectory()); !left.empty())
        MountLog::write(
            "webdav: " + fileCount(left.size()) +
            " wait in the write cache for the remount, which sends them: " + unsentSummary(left));
    return mount(std::move(stop));
}

std::optional<std::string> WebDAVDrive::tlsFingerprints() const {
    const auto files = tls();
    std::string prints;
    for (const auto* file : {&files.caFile, &files.clientCertFile}) {
        auto bytes = readWholeFile(*file);
        if (!bytes) return std::nullopt;
        if (!prints.empty()) prints += ' ';
        prints += sha256Hex(*bytes);
    }
    return prints;
}

std::string WebDAVDrive::mountedTlsRecordPath() const {
    if (!config_.mountedTlsRecord.empty()) return config_.mountedTlsRecord;
    return parentDirectory(parentDirectory(tls().caFile)) + "/drive-mount-tls";
}

void WebDAVDrive::recordMountedTls() const {
    const std::string path = mountedTlsRecordPath();
    auto prints = tlsFingerprints();
    if (!prints) {
        ::unlink(path.c_str());
        return;
    }
    if (!writeFileAtomically(path, *prints + "\n"))
        MountLog::write("webdav: can't keep the mount's certificate fingerprints in " + path);
}

std::optional<std::string> WebDAVDrive::mountedTlsChange() const {
    auto recorded = readWholeFile(mountedTlsRecordPath());
    auto now = tlsFingerprints();
    if (!recorded) {
        if (now) recordMountedTls();
        return std::nullopt;
    }
    if (!now)
        return "the drive was mounted with certificates that are gone now (" +
               missingTlsFile().value_or(tls().caFile) + ")";
    if (trimmed(*recorded, " \t\n") == *now) return std::nullopt;
    return "renewed since the drive was mounted";
}

std::optional<bool> WebDAVDrive::listedReadOnly() {
    auto point = listedMountPoint();
    auto listing = cachedMountListing(config_.mountTable);
    if (!point || !listing) return std::nullopt;
    auto entry = entryForMountPoint(*point, parseMountOutput(*listing));
    if (!entry) return std::nullopt;
    return std::find(entry->options.begin(), entry->options.end(), "ro") != entry->options.end();
}

bool WebDAVDrive::spaceWantsReadOnly() {
    const bool now = listedReadOnly().value_or(readOnlyForSpace_.get());
    auto free = freeSpaceFor(cacheDirectory());
    // Space that can't be measured changes nothing.
    return free ? nimbrel::cacheSpaceWantsReadOnly(*free, now, config_.cacheSpace) : now;
}

std::optional<MountProbeResult> WebDAVDrive::cacheSpaceCause() {
    auto readOnly = listedReadOnly();
    if (!readOnly) return std::nullopt;
    const std::string cache = cacheDirectory();
    auto free = freeSpaceFor(cache);
    if (!free) return std::nullopt;
    if (nimbrel::cacheSpaceWantsReadOnly(*free, *readOnly, config_.cacheSpace))
        return MountProbeResult::cacheDiskLow(cacheDiskLowText(cache, *free, config_.cacheSpace));
    if (!*readOnly) return std::nullopt;
    return MountProbeResult::cacheDiskLow(cacheSpaceBackText(cache, *free));
}

void WebDAVDrive::keepCutShortSave(std::string_view entry) const {
    const std::string cache = cacheDirectory();
    auto file = cutShortSave(entry, cache);
    if (!file) return;
    for (const auto& line : nimbrel::keepCutShortSave(cache, *file, keepRoot(config_)))
        MountLog::write(line);
}

std::string WebDAVDrive::remountForSpace(bool readOnly, std::stop_token stop) {
    readOnlyForSpace_.set(readOnly);
    std::optional<std::string> kept;
    if (auto listed = listedMountPoint(); listed && !isDeadMount(*listed)) {
        if (listedReadOnly() == readOnly) return *listed;
        // Drained first: what is on its way to the bucket gets there, or is kept and named.
        unmount(stop);
        kept = lastError();
    }
    auto url = mount(stop);
    if (kept) error_.set(kept);
    if (!readOnly && listedReadOnly() == false)
        MountLog::write(
            "webdav: Nimbrel Drive takes saves again: " +
            cacheSpaceBackText(cacheDirectory(), freeSpaceFor(cacheDirectory()).value_or(0)));
    return url;
}

std::optional<int> WebDAVDrive::startBridgeAndWait(std::stop_token stop,
                                                   std::optional<std::string>& failure,
                                                   bool restart) const {
    if (!config_.bridge || stop.stop_requested()) return std::nullopt;
    // Set when the bridge we run ourselves failed: its own words say why.
    auto ownFailure = [&] {
        failure = config_.bridge->failure();
        return failure.has_value();
    };
    // A bridge that can't be started (no service manager, no unit) is reported at once.
    if (auto why = restart ? config_.bridge->restart(config_.bridgePort, stop)
                           : config_.bridge->start(stop)) {
        if (ownFailure()) failure = "The drive's bridge couldn't be started: " + *why + ".";
        return std::nullopt;
    }
    // The unit's job ends when rclone has been started, before it listens: ask until it answers.
    const auto deadline = std::chrono::steady_clock::now() + config_.bridgeStartWait;
    while (!stop.stop_requested()) {
        if (auto status = bridgeStatus(std::chrono::seconds(1), stop)) return status;
        if (ownFailure()) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return std::nullopt;
}

std::string WebDAVDrive::cacheDirectory() const {
    if (!config_.cacheDirectory.empty()) return config_.cacheDirectory;
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    std::string base = xdg && xdg[0] == '/' ? std::string(xdg) : realHomeDirectory() + "/.cache";
    return base + "/nimbrel-storage/webdav";
}

std::string WebDAVDrive::logFile() const {
    return config_.logFile.empty() ? UploadWatch::defaultLogFile() : config_.logFile;
}

std::string WebDAVDrive::mountViaRclone(std::stop_token stop) {
    const std::string mountPoint = mountPointPath();
    if (auto reason = ensureMountPoint(mountPoint))
        fail(DriveMountError::mountPointNotCreated(mountPoint, *reason));
    if (auto refusal = refuseFolderWithFiles(mountPoint))
        fail(DriveMountError::mountFailed(*refusal));
    const std::string cache = cacheDirectory();
    if (auto reason = makePrivateFolders(cache))
        fail(DriveMountError::mountFailed("The drive's write cache: " + *reason + "."));
    // rclone's own log tells of uploads that fail (the upload watch reads it). INFO, for the line
    // of an upload that succeeds after failing.
    const std::string log = logFile();
    if (auto reason = UploadWatch::startLog(log))
        fail(DriveMountError::mountFailed("The drive's log: " + *reason + "."));

    // Mounted as a guest: the remote is given whole on the command line and no configuration
    // file is read, so nothing the user stored for rclone changes this mount. Writes go through
    // the local cache first (WebDAV can only replace a file whole) and reach the bridge a few
    // seconds after the file is closed; files not open leave the cache beyond its bound.
    // As a plain WebDAV server the bridge would count as keeping no dates, and rclone then lists
    // every file it is writing, or whose date was just set, with a date rounded down to a century
    // (September 1999). Saying the server is ownCloud gives whole-second dates: the date of the
    // last write, or the one set, until the bridge lists the upload's own date.
    // rclone verifies the bridge against the user's authority and presents the client
    // certificate: a program that takes the port later gets no request of the drive's. Over TLS
    // rclone would speak HTTP/2 to the bridge, whose flow control slows a large read by a
    // third; HTTP/1.1 with kept-alive connections reads as fast as plain HTTP. The port is
    // looked at once more right before: the mount connects on its own from now on.
    const std::string remote = ":webdav,url=\"" + serverURL_ + "\":";
    if (auto why = missingTlsFile()) fail(DriveMountError::mountFailed(*why));
    const auto files = tls();
    if (auto why = foreignListener()) fail(DriveMountError::mountFailed(*why));
    // Nearly out of space, a save would fail part way and rclone would still send what it wrote,
    // over the bucket's copy: the drive then takes no saves at all.
    bool readOnly = readOnlyForSpace_.get();
    std::optional<std::string> lowSpace;
    if (auto free = freeSpaceFor(cache)) {
        readOnly = nimbrel::cacheSpaceWantsReadOnly(*free, readOnly, config_.cacheSpace);
        if (readOnly) lowSpace = cacheDiskLowText(cache, *free, config_.cacheSpace);
    }
    // A bridge whose bucket stops answering fails a request within its own limits; the mount
    // waits a little longer for that answer, once, instead of rclone's 5 minutes and 10 tries
    // (which held a program in the kernel for 15 minutes), so that programs get an error rather
    // than hanging. Uploads that fail are tried again by the write cache all the same.
    // rclone's daemon stays in the process group of rclone's first process, which waits until the
    // daemon's mount is ready and, interrupted meanwhile, interrupts the daemon too. The drive
    // must outlive us, so the run has a session of its own that our end does not reach; and a
    // stop that comes once the drive is in the mount table must leave the drive served, so the
    // run is then left to end by itself, moments later; only a stop before that ends the mount.
    std::stop_source runStop;
    std::stop_callback stopUnlessListed(stop, [this, &runStop] {
        if (!listedMountPoint()) runStop.request_stop();
    });
    auto result = ProcessRunner::run(config_.rclonePath,
                                     {"mount",
                                      remote,
                                      mountPoint,
                                      "--devname",
                                      serverURL_,
                                      "--daemon",
                                      "--config",
                                      "/dev/null",
                                      "--cache-dir",
                                      cache,
                                      "--vfs-cache-mode",
                                      "writes",
                                      "--vfs-cache-max-size",
                                      cacheMaxSize,
                                      "--vfs-cache-max-age",
                                      cacheMaxAge,
                                      "--webdav-vendor",
                                      webdavVendor,
                                      "--contimeout",
                                      "10s",
                                      "--timeout",
                                      "60s",
                                      "--low-level-retries",
                                      "1",
                                      "--ca-cert",
                                      files.caFile,
                                      "--client-cert",
                                      files.clientCertFile,
                                      "--client-key",
                                      files.clientKeyFile,
                                      "--disable-http2",
                                      "--log-file",
                                      log,
                                      "--log-level",
                                      "INFO",
                                      readOnly ? "--read-only" : "--read-only=false"},
                                     std::nullopt, config_.mountTimeLimit, runStop.get_token(),
                                     ChildScope::ownSession);
    if (!result.status || *result.status != 0) {
        std::string tail = outputTail(result.output, 6);
        // With --log-file rclone says why it failed there, not on its output; the file holds this
        // mount's lines alone.
        if (tail.empty()) {
            std::ifstream in(log);
            tail = outputTail(std::string(std::istreambuf_iterator<char>(in), {}), 6);
        }
        if (tail.empty())
            tail = "rclone mount " +
                   (result.status ? "exited with status " + std::to_string(*result.status)
                                  : std::string("did not finish")) +
                   " without output.";
        fail(DriveMountError::mountFailed(tail));
    }
    auto url = mountedURL();
    if (!url) fail(DriveMountError::mountFailed(mountPoint + " didn't appear after rclone mount."));
    recordMountedTls();
    if (lowSpace) MountLog::write("webdav: mounted read-only: " + *lowSpace);
    return *url;
}

void WebDAVDrive::unmountReporting(std::stop_token stop,
                                   const std::function<void(std::size_t)>& waiting) {
    auto url = listedMountPoint();
    if (!url) {
        observe(false);
        removeEmptyMountPoint(mountPointPath());
        return;
    }
    if (isDeadMount(*url)) {
        if (auto why = detachDeadMount(*url, stop)) fail(DriveMountError::unmountFailed(*why));
        observe(false);
        error_.set(std::nullopt);
        return;
    }
    drainWriteCache(stop, waiting);
    auto result =
        runUnmountTool({config_.umountPath, config_.fusermountPath},
                       config_.mountTable.viewerUid == 0, *url, false, unmountTimeLimit, stop);
    std::string tail = outputTail(result.output, 3);
    if ((!result.status || *result.status != 0) && isMounted()) {
        fail(DriveMountError::unmountFailed(tail));
    }
    observe(false);
    error_.set(keepUnsentFiles());
    removeEmptyMountPoint(*url);
}

void WebDAVDrive::drainWriteCache(std::stop_token stop,
                                  const std::function<void(std::size_t)>& waiting,
                                  std::optional<Clock::Duration> stallLimit) const {
    DrainOptions options;
    options.stallLimit = stallLimit.value_or(config_.drainStallLimit);
    options.unreadable = [this](const std::string& line) {
        MountLog::write(
            "webdav: can't read a folder of the write cache, its files are passed "
            "over: " +
            line);
        report("Can't read a folder of the write cache: " + line);
    };
    bool waited = false;
    auto left = waitForWriteCacheDrain(
        cacheDirectory(), options, stop, [&](const std::vector<UnsentFile>& files) {
            waited = true;
            MountLog::write("webdav: waiting for " + fileCount(files.size()) +
                            " to reach the bucket: " + unsentSummary(files));
            report("Waiting for " + fileCount(files.size()) +
                   " of Nimbrel Drive to reach the bucket: " + unsentSummary(files));
            if (waiting) waiting(files.size());
        });
    if (waiting) waiting(0);
    if (!left.empty()) {
        MountLog::write(
            "webdav: " + fileCount(left.size()) +
            " still waiting to reach the bucket, unmounting anyway: " + unsentSummary(left));
        report(fileCount(left.size()) +
               " of Nimbrel Drive did not reach the bucket while nothing "
               "moved for " +
               std::to_string(
                   std::chrono::duration_cast<std::chrono::seconds>(options.stallLimit).count()) +
               " s: they are kept aside.");
    } else if (waited) {
        report("Every file of Nimbrel Drive reached the bucket.");
    }
}

std::optional<std::string> WebDAVDrive::keepUnsentFiles() const {
    const std::string cache = cacheDirectory();
    std::vector<std::string> unreadable;
    auto left = unsentFiles(cache, &unreadable);
    // A folder that can't be read may hold unsent files: it is named, and the cache stays.
    std::string message;
    for (const auto& line : unreadable) {
        MountLog::write(
            "webdav: can't read a folder of the write cache, its files are passed "
            "over: " +
            line);
        report("Can't read a folder of the write cache, which stays: " + line);
    }
    if (!unreadable.empty())
        message =
            "A folder of the drive's write cache can't be read, so files in it may not have "
            "reached the bucket; the cache keeps them: " +
            unreadable.front() + (unreadable.size() > 1 ? " (and more in the mount log)" : "");
    if (left.empty()) return message.empty() ? std::nullopt : std::optional(message);
    auto outcome = nimbrel::keepUnsentFiles(cache, left, keepRoot(config_));
    const std::string kept = keptFilesText(
        outcome,
        " never reached the bucket before Nimbrel Drive was unmounted. Nothing was lost: they are "
        "kept in ",
        " that never reached the bucket stay in the drive's write cache, which sends them when the "
        "drive is next mounted:",
        [this](const KeptFiles::Kept& file) {
            MountLog::write("webdav: kept " + escapedName(file.path) +
                            ", which never reached the bucket, as " + escapedName(file.keptAs));
            report("Kept " + escapedName(file.path) + ", which never reached the bucket, as " +
                   escapedName(file.keptAs));
        },
        [this](const KeptFiles::Failed& file) {
            const std::string line =
                escapedName(file.path) +
                " never reached the bucket and stays in the write cache: " + file.reason;
            MountLog::write("webdav: " + line);
            report(line);
        });
    if (!message.empty() && !kept.empty()) message += "\n";
    message += kept;
    return message;
}

std::optional<std::string> WebDAVDrive::keepStrayFiles() const {
    const std::string cache = cacheDirectory();
    auto strays = strayUnsentFiles(
        cache, rcloneRemoteName("webdav", {{"url", serverURL_}, {"vendor", webdavVendor}}));
    if (strays.empty()) return std::nullopt;
    auto outcome = nimbrel::keepUnsentFiles(cache, strays, keepRoot(config_));
    return keptFilesText(
        outcome,
        " that an earlier mount of the drive under another address never sent are kept in ",
        " that an earlier mount under another address never sent stay in the drive's write "
        "cache:",
        [](const KeptFiles::Kept& file) {
            MountLog::write("webdav: kept " + escapedName(file.path) +
                            ", left unsent by an earlier mount of another address, as " +
                            escapedName(file.keptAs));
        },
        [](const KeptFiles::Failed& file) {
            MountLog::write("webdav: " + escapedName(file.path) +
                            " was left unsent by an earlier mount of another address and stays "
                            "in the write cache: " +
                            file.reason);
        });
}

bool WebDAVDrive::isDeadMount(const std::string& mountPoint) {
    // rclone gone (killed, crashed) leaves the mount in the table, and every call on it fails at
    // once with ENOTCONN. A mount that answers slowly or not at all is alive as far as this goes.
    auto outcome = FileProbe::stat(mountPoint, livenessProbeTimeout);
    return outcome.kind == FileProbe::Outcome::Kind::failed &&
           (outcome.err == ENOTCONN || outcome.err == ECONNABORTED);
}

std::optional<std::string> WebDAVDrive::detachDeadMount(const std::string& mountPoint,
                                                        std::stop_token stop) {
    // Lazily: a dead mount may still be some program's current folder.
    auto result =
        runUnmountTool({config_.umountPath, config_.fusermountPath},
                       config_.mountTable.viewerUid == 0, mountPoint, true, unmountTimeLimit, stop);
    if (!listedMountPoint()) {
        // rclone sends what its cache holds when it next mounts that cache: it stays there.
        std::vector<std::string> unreadable;
        auto left = unsentFiles(cacheDirectory(), &unreadable);
        for (const auto& line : unreadable)
            MountLog::write(
                "webdav: can't read a folder of the write cache, its files are passed "
                "over: " +
                line);
        if (!left.empty())
            MountLog::write("webdav: " + fileCount(left.size()) +
                            " wait in the write cache for the bucket; the next mount of the "
                            "drive sends them: " +
                            unsentSummary(left));
        removeEmptyMountPoint(mountPoint);
        return std::nullopt;
    }
    std::string tail = outputTail(result.output, 3);
    return tail.empty() ? std::string("it is still mounted") : tail;
}

}  // namespace nimbrel
