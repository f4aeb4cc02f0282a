#pragma once

// The HTTP module (libcurl): the transport of the storage clients' requests and the WebDAV
// bridge's reachability check. Callers check and shape what goes out (header values, the body
// cap) and turn outcomes into their own errors; the module only moves bytes.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/module_loader.hpp"

namespace nimbrel {

inline constexpr const char* kNetModuleFile = "libnimbrel-storage-net.so";
inline constexpr const char* kNetModuleInterface = "nimbrel.net/2";

// The libcurl codes (CURLcode) that callers name; the module checks they match libcurl's.
namespace curlCode {
inline constexpr int ok = 0;
inline constexpr int failedInit = 2;
inline constexpr int outOfMemory = 27;
inline constexpr int abortedByCallback = 42;
inline constexpr int badFunctionArgument = 43;
}  // namespace curlCode

struct HttpTransfer {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headerLines;  // "Name: value", each checked by the caller
    std::string body;                      // sent with any method but GET
    bool readBody = true;                  // false: ends once the final reply's headers are in
    // With readBody false: a final reply whose status is not 2xx has this many bytes of its body
    // read at most (what the server says went wrong), then the transfer ends without error.
    std::size_t errorBodyBytes = 0;
    std::chrono::milliseconds timeout{60000};
};

struct HttpOutcome {
    int code = curlCode::ok;  // the transfer's CURLcode: ok when a reply came
    std::string message;      // libcurl's explanation when no reply came
    bool overCap = false;     // the body went over the connection's cap
    int status = -1;          // the reply's HTTP status; -1 when it was not HTTP
    std::string body;
};

// One libcurl handle: TLS 1.2 at least with the certificate and host checks, no redirects, no
// cookies, .netrc or other stored state, sockets close-on-exec. Its connection is kept from one
// send to the next. One thread at a time.
class HttpConnection {
public:
    virtual ~HttpConnection() = default;
    // Gives up promptly when `stop` is requested (code abortedByCallback).
    virtual HttpOutcome send(const HttpTransfer& transfer, std::stop_token stop) = 0;
};

class NetModule {
public:
    // `caBundle` replaces the system's certificate authorities; replies with a body over
    // `maxResponseBytes` fail (overCap). Null when libcurl can't make a handle.
    virtual std::unique_ptr<HttpConnection> connect(const std::optional<std::string>& caBundle,
                                                    std::size_t maxResponseBytes) = 0;

protected:
    ~NetModule() = default;
};

// The module, loaded on first use; null (with the reason in `error`) when it can't be.
inline NetModule* netModule(std::string* error = nullptr) {
    return loadedModule<NetModule>(kNetModuleFile, kNetModuleInterface, error);
}

}  // namespace nimbrel
