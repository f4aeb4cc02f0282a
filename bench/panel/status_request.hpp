#pragma once

// What both panel load clients send and how they judge the answer.

#include <charconv>
#include <cstddef>
#include <string_view>

namespace panel_bench {

inline constexpr std::string_view kRequest =
    "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json\r\n\r\n";

// Whether `reply` (everything read before the server closed) is a whole 200 answer: a body as
// long as its Content-Length says.
inline bool completeOk(std::string_view reply) {
    if (!reply.starts_with("HTTP/1.1 200 ")) return false;
    std::size_t end = reply.find("\r\n\r\n");
    if (end == std::string_view::npos) return false;
    std::string_view head = reply.substr(0, end + 2);
    constexpr std::string_view kLength = "\r\nContent-Length: ";
    std::size_t at = head.find(kLength);
    if (at == std::string_view::npos) return false;
    at += kLength.size();
    std::size_t length = 0;
    auto [ptr, ec] = std::from_chars(head.data() + at, head.data() + head.size(), length);
    if (ec != std::errc() || *ptr != '\r') return false;
    return reply.size() - (end + 4) == length;
}

}  // namespace panel_bench
