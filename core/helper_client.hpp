#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "core/helper_protocol.hpp"
#include "platform/guarded.hpp"
#include "platform/peer_policy.hpp"

namespace nimbrel {

// The systemd user unit that starts the helper on demand, and the service it starts.
inline constexpr const char* kHelperUnitName = "nimbrel-storage-helper.socket";
inline constexpr const char* kHelperServiceName = "nimbrel-storage-helper.service";

// Registration states as the client sees them (the unit file's state, mapped).
namespace helper_registration {
inline constexpr int notRegistered = 0;     // disabled, linked, indirect
inline constexpr int enabled = 1;           // enabled, static, generated, transient, alias
inline constexpr int requiresApproval = 2;  // masked: only the user can lift it
inline constexpr int notFound = 3;          // no such unit file
inline constexpr int unknown = 4;           // "bad" or another state we cannot act on
}  // namespace helper_registration

struct HelperClientConfiguration {
    // Asked only when no user bus answers for the user's systemd manager.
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

// The application's side of the helper agent: registration of its systemd units, one socket
// connection per request with a reply deadline, cancellation forwarded to the helper. Never
// throws: every failure comes back as an absent status with an explanatory output.
//
// Registration talks to the user's systemd manager over the user bus, and runs
// `systemctl --user` only when no user bus answers. Registering writes the socket unit and a
// service unit that starts the helper beside our own executable into the user's unit folder
// ($XDG_CONFIG_HOME/systemd/user), so it works wherever the bundle lies; units written there
// for another bundle location are written anew.
class HelperClient {
public:
    static HelperClient& shared();

    explicit HelperClient(HelperClientConfiguration configuration = {});

    // Sends one request and waits for its reply, at most the effective run time plus the grace.
    // A stop request sends the helper a cancel for the request's id and goes on waiting for the
    // reply to the request itself.
    //
    // The service manager is asked about the helper's units before the first request, and then
    // again only after a request the helper did not answer: once registered, the units stay so
    // unless someone removes them, and a request then fails to reach the helper.
    HelperResponse run(const HelperRequest& request, std::stop_token stop = {});

    // None when the helper is ready; else the text to hand back to the caller. Always asks the
    // service manager.
    std::optional<std::string> ensureRegistered();

    // The unit's state, one of helper_registration.
    int registrationStatus();

    // The user's unit folder: $XDG_CONFIG_HOME (or ~/.config) + "/systemd/user".
    static std::string unitFolder();
    // The service unit that starts `helperExecutable`; none when the path cannot be named in a
    // unit file (not UTF-8, or holding control characters).
    static std::optional<std::string> serviceUnitText(const std::string& helperExecutable);
    static std::string socketUnitText();

    bool openedApprovalPane() const { return openedApprovalPane_.get(); }

    static std::string approvalText();
    static std::string unverifiableText();

private:
    std::optional<std::string> approvalStep();
    // Writes the units and has the manager load, enable and start the socket; none on success,
    // else the description of what failed.
    std::optional<std::string> registerUnits();
    // Whether units of ours in the unit folder name another helper (a bundle that moved).
    bool unitsAreStale() const;
    // `answered` tells whether the helper itself answered (its reply, readable or not).
    HelperResponse exchange(const HelperRequest& request, const std::string& json,
                            std::stop_token stop, bool& answered);

    HelperClientConfiguration configuration_;
    std::optional<PeerPolicy> peerPolicy_;
    Guarded<bool> openedApprovalPane_{false};
    // Whether the last request found the helper registered and reached it.
    std::atomic<bool> knownRegistered_{false};
};

}  // namespace nimbrel
