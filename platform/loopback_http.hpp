#pragma once

// One HTTPS request to a server on this computer's loopback (the drive's WebDAV bridge), for a
// worker: the server must prove itself with a certificate of the user's own authority for the
// address asked, and we present the user's client certificate. A loopback port is every
// account's, so nothing but the TLS handshake reaches a server before it has proved itself.
// No proxies, no redirects, no system certificate store.

#include <stop_token>
#include <string>

#include "platform/clock.hpp"

namespace nimbrel {

// PEM files: the authority that signs the server, and our client certificate with its key.
struct LoopbackTlsFiles {
    std::string caFile;
    std::string certFile;
    std::string keyFile;
};

struct LoopbackAnswer {
    enum class Kind {
        status,    // the verified server answered `status`
        noAnswer,  // nothing listens, the connection ended, the time ran out or a stop came
        stranger,  // the server failed verification or the handshake: `detail` says how
        noFiles    // our own TLS files can't be loaded: `detail` says which
    };
    Kind kind = Kind::noAnswer;
    int status = 0;
    std::string detail;
};

// Sends "HEAD / HTTP/1.1" over TLS 1.2 or later to `ipv4`:`port` (a dotted IPv4 address, which
// the server's certificate must name) and reads the answer's status line. The socket is
// non-blocking throughout; `timeout` bounds the whole exchange and `stop` is looked at every
// 100 ms.
LoopbackAnswer loopbackHttpsHead(const std::string& ipv4, int port, const LoopbackTlsFiles& tls,
                                 Clock::Duration timeout, std::stop_token stop);

}  // namespace nimbrel
