/*
 * Sends requests to the helper over a Unix socket, first making sure the systemd user units that
 * start it are in place. run() is the way in: it calls ensureRegistered() unless knownRegistered_
 * is set, encodes the request, and leaves the connection, the peer checks and the wait for a reply
 * to exchange(). Unit state comes from the user's systemd manager, or from systemctl when the
 * manager is unreachable, and both answers are mapped to the same helper_registration numbers. A
 * request that gets no answer clears knownRegistered_, so the next one looks at the units again.
 */
#include "core/helper_client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>

#include "core/mount_log.hpp"
#include "core/paths.hpp"
#include "core/process_runner.hpp"
#include "core/systemd_user_manager.hpp"
#include "platform/errno_text.hpp"
#include "platform/file_util.hpp"
#include "platform/text_util.hpp"
#include "platform/unix_socket.hpp"
#include "platform/utf8.hpp"

namespace nimbrel {

namespace {

constexpr auto kStatusTimeLimit = std::chrono::seconds(10);
// Given to each step separately: reload, enable and start may each take this long.
constexpr auto kRegisterTimeLimit = std::chrono::seconds(30);

std::string didntAnswer(const std::string& reason) {
    return "the Nimbrel Storage helper didn't answer (" + reason + ")";
}

HelperResponse failure(std::string output) {
    return {std::nullopt, std::move(output)};
}

constexpr std::string_view kLineSpace = " \t\r\n";

// The last line that isn't blank, trimmed: "a\n b \n\n" gives "b". Empty when every line is blank.
std::string lastLine(const std::string& output) {
    std::string_view last;
    for (auto line : splitView(output, '\n')) {
        if (auto text = trimmed(line, kLineSpace); !text.empty()) last = text;
    }
    return std::string(last);
}

// kHelperSocketUnitText and kHelperServiceUnitText: the units of packaging/systemd/, built in.
#include "core/helper_units.inc"

constexpr std::string_view kExecutablePlaceholder = "@NB_HELPER_EXECUTABLE@";

// A unit file's state word, mapped; none for a word that says nothing by itself.
std::optional<int> mapStateWord(std::string_view word) {
    if (word == "not-found") return helper_registration::notFound;
    if (word == "enabled" || word == "enabled-runtime" || word == "static" || word == "alias" ||
        word == "generated" || word == "transient")
        return helper_registration::enabled;
    if (word == "masked" || word == "masked-runtime") return helper_registration::requiresApproval;
    // This is the one word that maps above notFound, so ensureRegistered() gives up on it instead
    // of registering.
    if (word == "bad") return helper_registration::unknown;
    return std::nullopt;
}

int mapIsEnabledAnswer(const ProcessResult& result) {
    // The first line of the answer.
    std::string_view word = trimmed(result.output, kLineSpace);
    // Keeps "disabled" from "disabled\nsome hint". With no newline, find() gives npos and substr()
    // keeps the whole text.
    word = trimmed(word.substr(0, word.find('\n')), kLineSpace);
    // Older systemctl reports a missing unit as an error, newer ones as the word "not-found".
    if (result.output.find("No such file or directory") != std::string::npos)
        return helper_registration::notFound;
    // The word decides before the exit status does, so "masked" is recognised whatever status came
    // with it. Status 0 counts as enabled only for a word the map doesn't know.
    if (auto mapped = mapStateWord(word)) return *mapped;
    if (result.status == 0) return helper_registration::enabled;
    // disabled, linked, indirect, and a systemctl that could not answer at all: registering is
    // the next step either way, and its failure says what is wrong.
    return helper_registration::notRegistered;
}

int mapUnitFileReply(const SystemdReply& reply) {
    if (reply.kind == SystemdReply::Kind::answered)
        return mapStateWord(reply.value).value_or(helper_registration::notRegistered);
    // The manager answers a question about a missing unit file with an error.
    if (reply.errorName == "org.freedesktop.DBus.Error.FileNotFound" ||
        reply.errorName == "org.freedesktop.systemd1.NoSuchUnit")
        return helper_registration::notFound;
    // As with systemctl: registering is next, and its failure says what is wrong.
    return helper_registration::notRegistered;
}

std::string describe(const SystemdReply& reply) {
    if (reply.kind == SystemdReply::Kind::unreachable)
        return "the user's systemd manager went away";
    return reply.message.empty() ? reply.errorName : reply.message;
}

// Replaces `path` with `text` (mode 0644) through a temporary file in the same folder, so the
// manager never reads half a unit. None on success, else what failed.
std::optional<std::string> writeUnitFile(const std::string& path, std::string_view text) {
    // A file that already holds this text is left untouched. One that is missing or can't be read
    // goes on to be written.
    if (auto existing = readWholeFile(path); existing && *existing == text) return std::nullopt;
    // The same folder also keeps the file on the same file system, which rename() needs.
    std::string temp = parentDirectory(path) + "/.nimbrel-storage-unit-XXXXXX";
    // Fills in the X characters in place, so `temp` holds the real name from here on. The file is
    // created readable by its owner only, hence the fchmod() below.
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return "couldn't write " + path + ": " + errnoText(errno);
    // The chain stops at the first step that fails, leaving that step's errno. The fsync() comes
    // before the rename so that a crash can't leave the final name on a file whose data never
    // reached the disk.
    bool written = ::fchmod(fd, 0644) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
    // Saved now because close() may overwrite errno.
    int error = errno;
    // A failing close() is reported only when the steps before it succeeded; otherwise the earlier
    // error is the one to keep.
    if (::close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    if (written && ::rename(temp.c_str(), path.c_str()) == 0) return std::nullopt;
    // Still `written` here means that rename() failed. Its errno has to be taken before unlink()
    // can change it.
    if (written) error = errno;
    ::unlink(temp.c_str());
    return "couldn't write " + path + ": " + errnoText(error);
}

}  // namespace

HelperClient& HelperClient::shared() {
    static HelperClient instance;
    return instance;
}

// When our own executable can't be resolved, peerPolicy_ stays empty, even if the configuration
// names a helper. run() and registerUnits() then refuse with unverifiableText(), and
// unitsAreStale() answers false.
HelperClient::HelperClient(HelperClientConfiguration configuration)
    : configuration_(std::move(configuration)) {
    if (auto own = ownExecutable()) {
        if (configuration_.expectedHelperExecutable)
            peerPolicy_.emplace(::geteuid(), *configuration_.expectedHelperExecutable);
        else
            peerPolicy_ = PeerPolicy::forSibling(kHelperProgramName, *own);
    }
}

std::string HelperClient::approvalText() {
    return std::string(
               "Allow “Nimbrel Storage” under systemd user units (systemctl --user unmask ") +
           kHelperUnitName + "), then try again.";
}

std::string HelperClient::unverifiableText() {
    return "the Nimbrel Storage helper can't be verified because this program's own executable "
           "can't be resolved";
}

std::string HelperClient::unitFolder() {
    return configHomeDirectory() + "/systemd/user";
}

// The path /opt/a"b%c becomes "/opt/a\"b%%c", outer quotes included.
std::optional<std::string> HelperClient::serviceUnitText(const std::string& helperExecutable) {
    if (!isValidUtf8(helperExecutable)) return std::nullopt;
    // Quoted, with the quote, backslash and specifier characters escaped as systemd reads them.
    std::string quoted = "\"";
    for (char c : helperExecutable) {
        // Refused rather than escaped: a newline, for one, would break the unit file's line in
        // two.
        if (isControlByte(c)) return std::nullopt;
        if (c == '"' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    std::string text(kHelperServiceUnitText);
    // The built-in text must contain the placeholder: without it find() gives npos and replace()
    // throws std::out_of_range. Only the first occurrence is replaced.
    text.replace(text.find(kExecutablePlaceholder), kExecutablePlaceholder.size(), quoted);
    return text;
}

std::string HelperClient::socketUnitText() {
    return std::string(kHelperSocketUnitText);
}

// Only an unreachable manager leads to systemctl. An error reply is still an answer and is mapped
// as one.
int HelperClient::registrationStatus() {
    auto reply = SystemdUserManager::shared().unitFileState(kHelperUnitName, kStatusTimeLimit);
    if (reply.kind != SystemdReply::Kind::unreachable) return mapUnitFileReply(reply);
    auto result =
        ProcessRunner::run(configuration_.systemctlPath, {"--user", "is-enabled", kHelperUnitName},
                           std::nullopt, kStatusTimeLimit);
    return mapIsEnabledAnswer(result);
}

// Without a peer policy, or with a path that can't be written into a unit, there is nothing to
// compare with, so the units count as current.
bool HelperClient::unitsAreStale() const {
    if (!peerPolicy_) return false;
    auto service = serviceUnitText(peerPolicy_->expectedExecutable());
    if (!service) return false;
    const std::string folder = unitFolder();
    for (const auto& [name, text] : {std::pair<std::string, std::string>{kHelperServiceName, *service},
                                     {kHelperUnitName, socketUnitText()}}) {
        auto existing = readWholeFile(folder + "/" + name);
        // A missing or unreadable file isn't stale. An enabled unit that has no copy in this
        // folder therefore doesn't cause a new registration.
        if (existing && *existing != text) return true;
    }
    return false;
}

// The order matters: both files must be in place before the reload, and the manager must have
// reloaded before it is asked to enable and start the socket. Each step returns at its first
// failure, and files already written stay there. Running it again is harmless to them, since
// writeUnitFile() skips equal text.
std::optional<std::string> HelperClient::registerUnits() {
    if (!peerPolicy_) return unverifiableText();
    auto service = serviceUnitText(peerPolicy_->expectedExecutable());
    if (!service)
        return std::string("the helper's path can't be named in a systemd unit file");
    const std::string folder = unitFolder();
    // Cleared so that a value left by an earlier call isn't reported as the cause.
    errno = 0;
    if (!makePrivateDirectories(folder))
        // Something other than a folder in the way leaves errno untouched.
        return "couldn't create " + folder + ": " + errnoText(errno ? errno : ENOTDIR);
    // The service goes first, so a failure here doesn't leave a new socket unit without the
    // service it starts.
    if (auto failed = writeUnitFile(folder + "/" + kHelperServiceName, *service)) return failed;
    if (auto failed = writeUnitFile(folder + "/" + kHelperUnitName, socketUnitText()))
        return failed;

    auto& manager = SystemdUserManager::shared();
    auto reloaded = manager.reload(kRegisterTimeLimit);
    if (reloaded.kind == SystemdReply::Kind::unreachable) {
        // No user bus: systemctl reloads, enables and starts in one run.
        auto result = ProcessRunner::run(configuration_.systemctlPath,
                                         {"--user", "enable", "--now", kHelperUnitName},
                                         std::nullopt, kRegisterTimeLimit);
        if (result.status == 0) return std::nullopt;
        // The last line that says something stands for the whole output. If there is none, the
        // exit status is named, or, when there is no status, that the run didn't finish.
        std::string description = lastLine(result.output);
        if (description.empty())
            description = result.status
                              ? "systemctl exited with status " + std::to_string(*result.status)
                              : std::string("systemctl didn't finish");
        return description;
    }
    // From here on systemctl is no longer tried: a manager that becomes unreachable during enable
    // or start is a failure, worded by describe().
    if (reloaded.kind != SystemdReply::Kind::answered) return describe(reloaded);
    auto enabled = manager.enableUnitFile(kHelperUnitName, kRegisterTimeLimit);
    if (enabled.kind != SystemdReply::Kind::answered) return describe(enabled);
    auto started = manager.startUnit(kHelperUnitName, kRegisterTimeLimit);
    if (started.kind != SystemdReply::Kind::answered) return describe(started);
    return std::nullopt;
}

std::optional<std::string> HelperClient::approvalStep() {
    // The old value is read and replaced under one lock, so of several threads arriving together
    // only one opens the settings. The text is returned to each of them.
    bool wasOpened =
        openedApprovalPane_.withLock([](bool& opened) { return std::exchange(opened, true); });
    if (!wasOpened && configuration_.openApprovalSettings) configuration_.openApprovalSettings();
    return approvalText();
}

std::optional<std::string> HelperClient::ensureRegistered() {
    int status = registrationStatus();
    // Relies on the order of the constants: unknown (4) is the one above notFound (3).
    if (status > helper_registration::notFound)
        return "The Nimbrel Storage helper is in an unknown state (" + std::to_string(status) +
               ").";
    // Enabled but stale units fall through to registerUnits(), which rewrites them for the present
    // helper path.
    if (status == helper_registration::enabled && !unitsAreStale()) return std::nullopt;
    if (status == helper_registration::requiresApproval) return approvalStep();

    if (auto description = registerUnits()) {
        // The state is asked again because the failure may come from a masked unit, which calls
        // for the approval text rather than the error.
        if (registrationStatus() == helper_registration::requiresApproval) return approvalStep();
        MountLog::write("helper: register failed: " + *description);
        return "Couldn't register the Nimbrel Storage helper: " + *description;
    }
    if (registrationStatus() == helper_registration::requiresApproval) return approvalStep();
    MountLog::write(std::string("helper: registered ") + kHelperUnitName);
    return std::nullopt;
}

HelperResponse HelperClient::run(const HelperRequest& request, std::stop_token stop) {
    try {
        if (!peerPolicy_) return failure(unverifiableText());
        if (!knownRegistered_.load()) {
            if (auto text = ensureRegistered()) return failure(*text);
        }
        std::string json;
        try {
            // An encoding failure returns before knownRegistered_ is touched, as it says nothing
            // about whether the helper can be reached.
            json = encodeHelperRequest(request);
        } catch (const HelperEncodingError& e) {
            return failure(std::string("couldn't encode the helper request: ") + e.what());
        }
        // Set before the exchange, never after it: a request that succeeds must not hide the
        // failure of another that ended meanwhile.
        knownRegistered_.store(true);
        bool answered = false;
        auto response = exchange(request, json, std::move(stop), answered);
        if (!answered) knownRegistered_.store(false);
        return response;
    } catch (const std::exception& e) {
        // An exception can leave the exchange before `answered` is looked at, so the flag is
        // cleared here too.
        knownRegistered_.store(false);
        return failure(didntAnswer(e.what()));
    } catch (...) {
        knownRegistered_.store(false);
        return failure(didntAnswer("unexpected failure"));
    }
}

HelperResponse HelperClient::exchange(const HelperRequest& request, const std::string& json,
                                      std::stop_token stop, bool& answered) {
    const std::string command(rawValue(request.command));
    const double graceSeconds = std::chrono::duration<double>(configuration_.replyGrace).count();
    const double deadlineSeconds = replyDeadlineSeconds(request, graceSeconds);
    // One fixed point in time serves connecting, writing and every read, so extra frames or a
    // cancel don't lengthen the wait. A status request without a timeout of its own gets 15 s plus
    // the default grace of 30 s, so 45 s.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(deadlineSeconds));
    // The empty first member means no stop token: connecting and sending aren't interrupted by a
    // stop request, which is noticed at the first read.
    const IoLimit untilDeadline{{}, deadline};
    const std::string noReply =
        didntAnswer("no reply to " + command + " after " +
                    std::to_string(static_cast<long long>(deadlineSeconds)) + " s");

    auto path = configuration_.socketPath ? configuration_.socketPath : helperSocketPath();
    if (!path) return failure(didntAnswer("connection invalidated"));

    // Sender credentials come with every received chunk, so the reply itself is checked too:
    // under socket activation the listening socket belongs to systemd, not to the helper.
    UnixSocket socket;
    auto connected = UnixSocket::connect(*path, untilDeadline, socket, true);
    if (connected.status == IoStatus::timedOut) return failure(noReply);
    if (!connected.ok()) return failure(didntAnswer("connection invalidated"));
    // The service manager is accepted as listener only. The sender check below lets through frames
    // from the helper alone.
    auto listener = peerPolicy_->checkListener(socket);
    if (listener != PeerVerdict::accepted && listener != PeerVerdict::serviceManager)
        return failure(didntAnswer("connection invalidated"));
    const PeerPolicy policy = *peerPolicy_;
    socket.setSenderCheck([policy](const PeerCredentials& sender) {
        return policy.check(sender) == PeerVerdict::accepted;
    });

    auto sent = socket.writeFrame(helper_frame::run, json, untilDeadline);
    if (sent.status == IoStatus::timedOut) return failure(noReply);
    if (!sent.ok()) return failure(didntAnswer(sent.description()));

    bool cancelSent = false;
    for (;;) {
        Frame frame;
        IoLimit limit = untilDeadline;
        // A stop token stays triggered. Passing it again after the cancel would end each further
        // read at once, and the reply would never be waited for.
        if (!cancelSent) limit.stop = stop;
        auto received = socket.readFrame(frame, limit);
        switch (received.status) {
            case IoStatus::ok:
                break;
            case IoStatus::stopped:
                // The helper ends the job and then answers the request itself; keep waiting.
                cancelSent = true;
                // The result of this write isn't examined: if the connection is gone, the next
                // read ends the loop.
                socket.writeFrame(helper_frame::cancel, request.id, untilDeadline);
                continue;
            case IoStatus::timedOut:
                return failure(noReply);
            case IoStatus::refused:
                return failure(didntAnswer("connection invalidated"));
            case IoStatus::closed:
            case IoStatus::failed:
            case IoStatus::tooLarge:
                return failure(didntAnswer("connection interrupted"));
        }
        if (frame.type != helper_frame::reply) continue;  // the cancel's own answer, ignored
        // Set before decoding, because even an unreadable reply shows that the helper was reached,
        // and knownRegistered_ may stay set.
        answered = true;
        auto response = decodeHelperResponse(frame.payload);
        if (!response) return failure("the helper sent an unreadable reply to " + command);
        return *response;
    }
}

}  // namespace nimbrel
