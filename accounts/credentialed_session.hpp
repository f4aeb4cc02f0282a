#pragma once

// The HTTP transport of every signed or credentialed request of the accounts clients: TLS 1.2 at
// least with the system's certificate checks, no redirects (a 3xx is handed back as it came), no
// cookies, caches or stored credentials, a 60-second limit per request and a cap on the size of a
// reply. One session serves one operation; its connection stays open from one page to the next.
// Nothing here logs, retries or keeps anything once the session is gone. libcurl is reached
// through the HTTP module (modules/net), loaded by the first session.

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/sigv4_signer.hpp"
#include "platform/text_util.hpp"

namespace nimbrel {

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<HeaderField> headers;
    std::string body;  // sent with any method but GET
    // false: the transfer ends as soon as the status line and headers are in; the body is never
    // read (an endless or huge reply costs nothing).
    bool readBody = true;
    // With readBody false: the first bytes of a reply that is not 2xx are read all the same, this
    // many at most; the server's error code is there.
    std::size_t errorBodyBytes = 0;
    std::chrono::seconds timeout{60};
};

struct HttpResponse {
    int status = -1;  // the HTTP status; -1 when the reply was not HTTP
    std::string body;
};

// The request never got an HTTP reply: no network, refused connection, time-out, TLS failure,
// cancellation or a reply over the size cap. what() is libcurl's explanation.
class TransportError : public std::exception {
public:
    TransportError(int code, std::string message, bool cancelled = false)
        : code_(code), message_(std::move(message)), cancelled_(cancelled) {}
    // libcurl's CURLcode.
    int code() const { return code_; }
    bool cancelled() const { return cancelled_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    int code_;
    std::string message_;
    bool cancelled_;
};

// A key or token with a control character (containsControlCharacter, platform/text_util) would
// split or corrupt the header it goes into, so such a value is never sent.
// "The <credential> contains a line break or another control character."
std::string controlCharacterMessage(std::string_view credential);

class HttpConnection;

struct SessionOptions {
    // A PEM file of the certificate authorities to trust instead of the system's; tests point
    // it at their own CA. Certificates and host names are always checked.
    std::optional<std::string> caBundle;
    // Longer replies fail as a TransportError rather than fill memory.
    std::size_t maxResponseBytes = 64u << 20;
};

class CredentialedSession {
public:
    explicit CredentialedSession(SessionOptions options = {});
    ~CredentialedSession();
    CredentialedSession(const CredentialedSession&) = delete;
    CredentialedSession& operator=(const CredentialedSession&) = delete;

    // Sends `request` and returns the reply whatever its status; throws TransportError when
    // there is none. Gives up promptly when `stop` is requested. A header name or value with a
    // control character is never sent: that is a TransportError before any connection.
    HttpResponse send(const HttpRequest& request, std::stop_token stop = {});

private:
    SessionOptions options_;
    std::unique_ptr<HttpConnection> connection_;  // from the HTTP module (libcurl)
};

}  // namespace nimbrel
