#include "platform/loopback_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/unique_fd.hpp"

namespace nimbrel {

namespace {

// Waits for `events` on `fd` until `deadline`, looking at `stop` every 100 ms.
bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline,
             const std::stop_token& stop) {
    while (!stop.stop_requested()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
    return false;
}

}  // namespace

std::string basicAuthorization(std::string_view user, std::string_view password) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string plain = std::string(user) + ":" + std::string(password);
    std::string out = "Basic ";
    for (std::size_t i = 0; i < plain.size(); i += 3) {
        unsigned n = static_cast<unsigned char>(plain[i]) << 16;
        if (i + 1 < plain.size()) n |= static_cast<unsigned char>(plain[i + 1]) << 8;
        if (i + 2 < plain.size()) n |= static_cast<unsigned char>(plain[i + 2]);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += i + 1 < plain.size() ? alphabet[(n >> 6) & 63] : '=';
        out += i + 2 < plain.size() ? alphabet[n & 63] : '=';
    }
    return out;
}

std::optional<int> loopbackHeadStatus(const std::string& ipv4, int port,
                                      std::string_view authorization, Clock::Duration timeout,
                                      std::stop_token stop) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (port < 1 || port > 65535 || ::inet_pton(AF_INET, ipv4.c_str(), &address.sin_addr) != 1)
        return std::nullopt;
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.get() < 0 || stop.stop_requested()) return std::nullopt;
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS || !waitFor(socket.get(), POLLOUT, deadline, stop))
            return std::nullopt;
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
            return std::nullopt;
    }

    std::string request = "HEAD / HTTP/1.1\r\nHost: " + ipv4 + ":" + std::to_string(port) +
                          "\r\nUser-Agent: nimbrel-storage\r\nConnection: close\r\n";
    if (!authorization.empty()) request += "Authorization: " + std::string(authorization) + "\r\n";
    request += "\r\n";
    for (std::size_t sent = 0; sent < request.size();) {
        if (!waitFor(socket.get(), POLLOUT, deadline, stop)) return std::nullopt;
        ssize_t n =
            ::send(socket.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return std::nullopt;
        sent += static_cast<std::size_t>(n);
    }
    // The header carries the credential: wiped once sent.
    std::fill(request.begin(), request.end(), '\0');

    // "HTTP/1.x NNN ..." up to the end of the status line.
    std::string answer;
    while (answer.find("\r\n") == std::string::npos && answer.size() < 512) {
        if (!waitFor(socket.get(), POLLIN, deadline, stop)) return std::nullopt;
        char buffer[512];
        ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    if (answer.size() < 12 || !answer.starts_with("HTTP/1.") || answer[8] != ' ') return std::nullopt;
    int status = 0;
    for (std::size_t i = 9; i < 12; ++i) {
        if (answer[i] < '0' || answer[i] > '9') return std::nullopt;
        status = status * 10 + (answer[i] - '0');
    }
    return status;
}

}  // namespace nimbrel
