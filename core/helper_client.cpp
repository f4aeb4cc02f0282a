#include "core/helper_client.hpp"

#include <unistd.h>

#include <exception>

#include "core/mount_log.hpp"
#include "core/process_runner.hpp"
#include "platform/text_util.hpp"
#include "platform/unix_socket.hpp"

namespace nimbrel {

namespace {

constexpr auto kStatusTimeLimit = std::chrono::seconds(10);
constexpr auto kRegisterTimeLimit = std::chrono::seconds(30);

std::string didntAnswer(const std::string& reason) {
    return "the Nimbrel Storage helper didn't answer (" + reason + ")";
}

HelperResponse failure(std::string output) {
    return {std::nullopt, std::move(output)};
}

constexpr std::string_view kLineSpace = " \t\r\n";

std::string lastLine(const std::string& output) {
    std::string_view last;
    for (auto line : splitView(output, '\n')) {
        if (auto text = trimmed(line, kLineSpace); !text.empty()) last = text;
    }
    return std::string(last);
}

int mapIsEnabledAnswer(const ProcessResult& result) {
    // The first line of the answer.
    std::string_view word = trimmed(result.output, kLineSpace);
    word = trimmed(word.substr(0, word.find('\n')), kLineSpace);
    // Older systemctl reports a missing unit as an error, newer ones as the word "not-found".
    if (word == "not-found" || result.output.find("No such file or directory") != std::string::npos)
        return helper_registration::notFound;
    if (word == "enabled" || word == "enabled-runtime" || word == "static" || word == "alias" ||
        word == "generated" || word == "transient")
        return helper_registration::enabled;
    if (word == "masked" || word == "masked-runtime") return helper_registration::requiresApproval;
    if (word == "bad") return helper_registration::unknown;
    if (result.status == 0) return helper_registration::enabled;
    // disabled, linked, indirect, and a systemctl that could not answer at all: registering is
    // the next step either way, and its failure says what is wrong.
    return helper_registration::notRegistered;
}

}  // namespace

HelperClient& HelperClient::shared() {
    static HelperClient instance;
    return instance;
}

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

int HelperClient::registrationStatus() {
    auto result =
        ProcessRunner::run(configuration_.systemctlPath, {"--user", "is-enabled", kHelperUnitName},
                           std::nullopt, kStatusTimeLimit);
    return mapIsEnabledAnswer(result);
}

std::optional<std::string> HelperClient::approvalStep() {
    bool wasOpened =
        openedApprovalPane_.withLock([](bool& opened) { return std::exchange(opened, true); });
    if (!wasOpened && configuration_.openApprovalSettings) configuration_.openApprovalSettings();
    return approvalText();
}

std::optional<std::string> HelperClient::ensureRegistered() {
    int status = registrationStatus();
    if (status > helper_registration::notFound)
        return "The Nimbrel Storage helper is in an unknown state (" + std::to_string(status) +
               ").";
    if (status == helper_registration::enabled) return std::nullopt;
    if (status == helper_registration::requiresApproval) return approvalStep();

    auto result = ProcessRunner::run(configuration_.systemctlPath,
                                     {"--user", "enable", "--now", kHelperUnitName}, std::nullopt,
                                     kRegisterTimeLimit);
    if (result.status != 0) {
        if (registrationStatus() == helper_registration::requiresApproval) return approvalStep();
        std::string description = lastLine(result.output);
        if (description.empty())
            description = result.status
                              ? "systemctl exited with status " + std::to_string(*result.status)
                              : std::string("systemctl didn't finish");
        MountLog::write("helper: register failed: " + description);
        return "Couldn't register the Nimbrel Storage helper: " + description;
    }
    if (registrationStatus() == helper_registration::requiresApproval) return approvalStep();
    MountLog::write(std::string("helper: registered ") + kHelperUnitName);
    return std::nullopt;
}

HelperResponse HelperClient::run(const HelperRequest& request, std::stop_token stop) {
    try {
        if (!peerPolicy_) return failure(unverifiableText());
        if (auto text = ensureRegistered()) return failure(*text);
        std::string json;
        try {
            json = encodeHelperRequest(request);
        } catch (const HelperEncodingError& e) {
            return failure(std::string("couldn't encode the helper request: ") + e.what());
        }
        return exchange(request, json, std::move(stop));
    } catch (const std::exception& e) {
        return failure(didntAnswer(e.what()));
    } catch (...) {
        return failure(didntAnswer("unexpected failure"));
    }
}

HelperResponse HelperClient::exchange(const HelperRequest& request, const std::string& json,
                                      std::stop_token stop) {
    const std::string command(rawValue(request.command));
    const double graceSeconds = std::chrono::duration<double>(configuration_.replyGrace).count();
    const double deadlineSeconds = replyDeadlineSeconds(request, graceSeconds);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(deadlineSeconds));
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
        if (!cancelSent) limit.stop = stop;
        auto received = socket.readFrame(frame, limit);
        switch (received.status) {
            case IoStatus::ok:
                break;
            case IoStatus::stopped:
                // The helper ends the job and then answers the request itself; keep waiting.
                cancelSent = true;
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
        auto response = decodeHelperResponse(frame.payload);
        if (!response) return failure("the helper sent an unreadable reply to " + command);
        return *response;
    }
}

}  // namespace nimbrel
