#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "core/helper_protocol.hpp"
#include "platform/guarded.hpp"
#include "platform/peer_policy.hpp"

namespace nimbrel {

// The systemd user unit that starts the helper on demand.
inline constexpr const char* kHelperUnitName = "nimbrel-storage-helper.socket";

// Registration states as the client sees them (systemctl --user is-enabled, mapped).
namespace helper_registration {
inline constexpr int notRegistered = 0;     // disabled, linked, indirect
inline constexpr int enabled = 1;           // enabled, static, generated, transient, alias
inline constexpr int requiresApproval = 2;  // masked: only the user can lift it
inline constexpr int notFound = 3;          // no such unit file
inline constexpr int unknown = 4;           // "bad" or another state we cannot act on
}  // namespace helper_registration

struct HelperClientConfiguration {
    std::string systemctlPath = "/usr/bin/systemctl";
    // The helper's socket; none: helperSocketPath().
    std::optional<std::string> socketPath;
    // The program that must answer; none: "nimbrel-storage-helper" beside our own executable.
    std::optional<std::string> expectedHelperExecutable;
    // Added to the request's run time to give the reply deadline.
    std::chrono::milliseconds replyGrace = std::chrono::seconds(30);
    // Shows the user where to approve the helper; Linux has no such pane, so by default nothing.
    std::function<void()> openApprovalSettings;
};

// The application's side of the helper agent: registration of its systemd unit, one socket
// connection per request with a reply deadline, cancellation forwarded to the helper. Never
// throws: every failure comes back as an absent status with an explanatory output.
class HelperClient {
public:
    static HelperClient& shared();

    explicit HelperClient(HelperClientConfiguration configuration = {});

    // Sends one request and waits for its reply, at most the effective run time plus the grace.
    // A stop request sends the helper a cancel for the request's id and goes on waiting for the
    // reply to the request itself.
    HelperResponse run(const HelperRequest& request, std::stop_token stop = {});

    // None when the helper is ready; else the text to hand back to the caller.
    std::optional<std::string> ensureRegistered();

    // The unit's state, one of helper_registration.
    int registrationStatus();

    bool openedApprovalPane() const { return openedApprovalPane_.get(); }

    static std::string approvalText();
    static std::string unverifiableText();

private:
    std::optional<std::string> approvalStep();
    HelperResponse exchange(const HelperRequest& request, const std::string& json,
                            std::stop_token stop);

    HelperClientConfiguration configuration_;
    std::optional<PeerPolicy> peerPolicy_;
    Guarded<bool> openedApprovalPane_{false};
};

}  // namespace nimbrel
