#pragma once

// One plain HTTP request to a server on this computer's loopback (the drive's WebDAV bridge):
// a blocking socket with a time limit, for a worker. No TLS, no proxies, no redirects.

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/clock.hpp"

namespace nimbrel {

// "Basic <base64 of user:password>", the value of an Authorization header.
std::string basicAuthorization(std::string_view user, std::string_view password);

// Sends "HEAD / HTTP/1.1" to `ipv4`:`port` (a dotted IPv4 address), with `authorization` as the
// Authorization header when it is not empty, and returns the answer's status code. None when the
// connection fails, nothing valid comes back within `timeout`, or `stop` is requested (looked at
// every 100 ms).
std::optional<int> loopbackHeadStatus(const std::string& ipv4, int port,
                                      std::string_view authorization, Clock::Duration timeout,
                                      std::stop_token stop);

}  // namespace nimbrel
