// One request at a time against the panel's loopback interface, as a panel client that waits for
// each answer before it asks again.
//
//   panel_latency PORT [REQUESTS]
//
// Makes REQUESTS (20000) requests one after another: connect, send GET /status, read to the end
// of the stream, close. Each one's time runs from before the connect to the end of the stream; a
// reply counts as complete when it is a 200 whose body is as long as its Content-Length says.
// Prints "P50-MICROSECONDS P99-MICROSECONDS REQUESTS-PER-SECOND COMPLETE FAILED".

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "status_request.hpp"  // beside this file: the program links none of ours

namespace {

using panel_bench::completeOk;
using panel_bench::kRequest;
using Clock = std::chrono::steady_clock;

// One request; false on any failure (no answer within 10 s included).
bool once(const sockaddr_in& server, std::string& reply) {
    reply.clear();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0 &&
              ::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) ==
                  static_cast<ssize_t>(kRequest.size());
    char buffer[4096];
    while (ok) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) {
            ok = false;
            break;
        }
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            reply.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        ok = n == 0 && completeOk(reply);
        break;
    }
    ::close(fd);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: panel_latency PORT [REQUESTS]\n");
        return 2;
    }
    const long port = std::strtol(argv[1], nullptr, 10);
    const long requests = std::max(1L, argc > 2 ? std::strtol(argv[2], nullptr, 10) : 20000L);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    std::string reply;
    // A few unmeasured ones first: the server's first answers set up what later ones reuse.
    for (int i = 0; i < 50; ++i) once(server, reply);
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(requests));
    long complete = 0;
    long failed = 0;
    const auto start = Clock::now();
    for (long i = 0; i < requests; ++i) {
        const auto begin = Clock::now();
        bool ok = once(server, reply);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
        (ok ? complete : failed)++;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    auto percentile = [&](double p) {
        auto at = micros.begin() + static_cast<std::ptrdiff_t>(p * (micros.size() - 1));
        std::nth_element(micros.begin(), at, micros.end());
        return *at;
    };
    const double p50 = percentile(0.50);
    const double p99 = percentile(0.99);
    std::printf("%.0f %.0f %.0f %ld %ld\n", p50, p99, complete / seconds, complete, failed);
    return 0;
}
