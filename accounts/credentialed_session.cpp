/*
 * Sends HTTP requests over one connection from the net module and turns each outcome into a reply
 * or a TransportError. The constructor either obtains the connection or throws, so send() uses it
 * without a null check. send() copies the request into a transfer, refuses control characters in
 * its headers and then sorts the outcome. An HTTP error status counts as a reply here and is left
 * to the caller to judge.
 */
#include "accounts/credentialed_session.hpp"

#include "modules/net/net_module.hpp"

namespace nimbrel {

std::string controlCharacterMessage(std::string_view credential) {
    return "The " + std::string(credential) +
           " contains a line break or another control character.";
}

CredentialedSession::CredentialedSession(SessionOptions options) : options_(std::move(options)) {
    std::string why;
    NetModule* net = netModule(&why);
    if (net) connection_ = net->connect(options_.caBundle, options_.maxResponseBytes);
    // A module that did not load and a connect() that gave nothing both end here; the reason is
    // added in brackets when there is one.
    if (!connection_)
        throw TransportError(curlCode::failedInit,
                             why.empty() ? "cannot start an HTTP session"
                                         : "cannot start an HTTP session (" + why + ")");
}

// Defined here because the header only declares HttpConnection, and unique_ptr needs the complete
// type to delete it.
CredentialedSession::~CredentialedSession() = default;

HttpResponse CredentialedSession::send(const HttpRequest& request, std::stop_token stop) {
    // Reports the same code and cancelled flag as a stop during the transfer, so callers need only
    // one test for both.
    if (stop.stop_requested()) throw TransportError(curlCode::abortedByCallback, "cancelled", true);
    HttpTransfer transfer;
    transfer.method = request.method;
    transfer.url = request.url;
    transfer.body = request.body;
    transfer.readBody = request.readBody;
    transfer.errorBodyBytes = request.errorBodyBytes;
    transfer.timeout = std::chrono::milliseconds(request.timeout);
    for (const auto& [name, value] : request.headers) {
        // A line break here would end the header early and start one of the value's choosing.
        if (containsControlCharacter(name) || containsControlCharacter(value))
            throw TransportError(curlCode::badFunctionArgument,
                                 "a request header holds a line break or another control "
                                 "character; the request was not sent");
        transfer.headerLines.push_back(name + ": " + value);
    }
    // libcurl would otherwise wait for "100 Continue" before a larger body.
    transfer.headerLines.push_back("Expect:");

    HttpOutcome outcome = connection_->send(transfer, std::move(stop));
    if (outcome.code != curlCode::ok) {
        // Tested before the code, so an oversized reply is reported with its limit rather than as
        // a cancellation or with the transfer's own message.
        if (outcome.overCap)
            throw TransportError(
                outcome.code,
                "the reply is larger than " + std::to_string(options_.maxResponseBytes) + " bytes");
        if (outcome.code == curlCode::abortedByCallback)
            throw TransportError(outcome.code, "cancelled", true);
        throw TransportError(outcome.code, std::move(outcome.message));
    }
    return HttpResponse{outcome.status, std::move(outcome.body)};
}

}  // namespace nimbrel
