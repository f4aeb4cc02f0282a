/*
 * The PanelConnection constructor connects at once and stores the outcome for the test to query
 * instead of throwing. A test then sends raw bytes, may half-close or check for silence, and calls
 * readReply, which gathers bytes until end of stream and has parse split them into an HttpReply.
 * Only the close marks the end of a reply, so a server that kept the connection open would make
 * readReply run to its timeout. roundTrip wraps that sequence for one request, whose text
 * httpRequest can build.
 */
#pragma once

// A plain blocking HTTP client over real loopback sockets, for the panel server's tests: it sends
// exactly the bytes it is given (in pieces when asked) and reads until the server closes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::test {

struct HttpReply {
    // Everything the server sent before it closed.
    std::string raw;
    // The server closed the connection (end of stream or reset) within the time allowed.
    bool closed = false;
    // Stays 0 when no complete head arrived or the status line is too short.
    int status = 0;
    // Names keep the case they were sent in, and a repeated name keeps its last value.
    std::map<std::string, std::string> headers;
    std::string body;
};

class PanelConnection {
public:
    // Connects to 127.0.0.1:port, from `localAddress` when given (any 127.x.x.x works here).
    explicit PanelConnection(int port, const char* localAddress = nullptr) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (localAddress) {
            // The port stays 0, so the kernel picks a free local one.
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, localAddress, &local.sin_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
                ADD_FAILURE() << "bind " << localAddress;
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        connectErrno_ = connected_ ? 0 : errno;
    }
    ~PanelConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor twice.
    PanelConnection(const PanelConnection&) = delete;
    PanelConnection& operator=(const PanelConnection&) = delete;

    bool connected() const { return connected_; }
    int connectErrno() const { return connectErrno_; }

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            // MSG_NOSIGNAL turns a write to a closed connection into a false return; SIGPIPE would
            // end the test process.
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    void finishSending() { ::shutdown(fd_, SHUT_WR); }

    // Whether the server sent anything or closed within `wait`.
    bool quietFor(std::chrono::milliseconds wait) {
        pollfd p{fd_, POLLIN, 0};
        // True means the wait ran out with nothing to read. End of stream also counts as readable
        // and gives false; whatever arrived stays in the socket for readReply.
        return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
    }

    // Reads until the server closes or `timeout` passes.
    HttpReply readReply(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        HttpReply reply;
        // Fixed once, so a server that trickles bytes cannot extend the wait.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        char buffer[65536];
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            // Zero is end of stream, a negative result an error such as a reset; a timeout leaves
            // the loop earlier with closed still false.
            if (n <= 0) {
                reply.closed = true;
                break;
            }
            reply.raw.append(buffer, static_cast<std::size_t>(n));
        }
        parse(reply);
        return reply;
    }

    static void parse(HttpReply& reply) {
        auto end = reply.raw.find("\r\n\r\n");
        if (end == std::string::npos) return;
        std::string_view head(reply.raw.data(), end);
        reply.body = reply.raw.substr(end + 4);
        auto lineEnd = head.find("\r\n");
        auto statusLine = head.substr(0, lineEnd);
        // In "HTTP/1.1 204 No Content" the code starts at index 9, so 9 + 3 = 12 characters are
        // needed.
        if (statusLine.size() >= 12) reply.status = std::stoi(std::string(statusLine.substr(9, 3)));
        while (lineEnd != std::string_view::npos) {
            auto start = lineEnd + 2;
            lineEnd = head.find("\r\n", start);
            // The last header has no line break after it, because head stops before the blank
            // line; npos then takes the rest.
            auto line =
                head.substr(start, lineEnd == std::string_view::npos ? lineEnd : lineEnd - start);
            auto colon = line.find(": ");
            if (colon != std::string_view::npos)
                reply.headers[std::string(line.substr(0, colon))] = line.substr(colon + 2);
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    int connectErrno_ = 0;
};

// One request, one reply.
inline HttpReply roundTrip(int port, std::string_view request) {
    PanelConnection connection(port);
    EXPECT_TRUE(connection.connected());
    // A failed send does not stop the read, so an answer given before the whole request was taken
    // can still be collected.
    connection.send(request);
    return connection.readReply();
}

inline std::string httpRequest(std::string_view method, std::string_view target,
                               std::optional<std::string> token = std::nullopt,
                               std::optional<std::string> body = std::nullopt) {
    std::string request =
        std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (token) request += "Authorization: Bearer " + *token + "\r\n";
    // An empty body still announces a length of 0; only nullopt leaves these headers out.
    if (body)
        request +=
            "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) +
            "\r\n";
    request += "\r\n";
    if (body) request += *body;
    return request;
}

}  // namespace nimbrel::test
