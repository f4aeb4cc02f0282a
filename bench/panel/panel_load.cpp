// A load client for the panel's loopback interface, speaking as the panel client does: one request
// per connection, the server answers once and closes.
//
//   panel_load PORT [REQUESTS [CONNECTIONS [THREADS]]]
//
// Keeps CONNECTIONS (32) connections in flight, spread over THREADS (4) threads with an epoll set
// each, until REQUESTS (100000) requests have been made: connect, send GET /status, read to the
// end of the stream, check the reply, close, connect again. A reply counts as complete when it is a
// 200 whose body is as long as its Content-Length says; everything else (a refused or reset
// connection, another status, a short body, no answer within 10 seconds) is a failure. Prints
// "REQUESTS-PER-SECOND COMPLETE FAILED".

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "status_request.hpp"  // beside this file: the program links none of ours

namespace {

using panel_bench::completeOk;
using panel_bench::kRequest;
using Clock = std::chrono::steady_clock;

constexpr auto kStallLimit = std::chrono::seconds(10);

struct Totals {
    std::atomic<long> started{0};
    std::atomic<long> complete{0};
    std::atomic<long> failed{0};
};

class Worker {
public:
    Worker(sockaddr_in server, long limit, int connections, Totals& totals)
        : server_(server),
          limit_(limit),
          slots_(static_cast<std::size_t>(connections)),
          totals_(totals) {}

    void run() {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        for (std::size_t i = 0; i < slots_.size(); ++i) open(i);
        std::vector<epoll_event> events(slots_.size());
        auto lastProgress = Clock::now();
        while (inFlight_ > 0) {
            int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 1000);
            if (n < 0 && errno != EINTR) break;
            for (int e = 0; e < n; ++e) {
                handle(events[static_cast<std::size_t>(e)].data.u64,
                       events[static_cast<std::size_t>(e)].events);
                lastProgress = Clock::now();
            }
            if (n <= 0 && Clock::now() - lastProgress > kStallLimit) break;
        }
        // Whatever is still open got no answer in time.
        for (std::size_t i = 0; i < slots_.size(); ++i)
            if (slots_[i].fd >= 0) finish(i, false, false);
        ::close(epoll_);
    }

private:
    struct Slot {
        int fd = -1;
        bool sent = false;
        std::string reply;
    };

    // Starts the slot's next request, while there are requests left to make.
    void open(std::size_t i) {
        while (totals_.started.fetch_add(1) < limit_) {
            Slot& slot = slots_[i];
            slot.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (slot.fd < 0) {
                totals_.failed++;
                continue;
            }
            slot.sent = false;
            slot.reply.clear();
            if (::connect(slot.fd, reinterpret_cast<const sockaddr*>(&server_), sizeof server_) !=
                    0 &&
                errno != EINPROGRESS) {
                ::close(slot.fd);
                slot.fd = -1;
                totals_.failed++;
                continue;
            }
            epoll_event event{};
            event.events = EPOLLOUT;
            event.data.u64 = i;
            ::epoll_ctl(epoll_, EPOLL_CTL_ADD, slot.fd, &event);
            ++inFlight_;
            return;
        }
    }

    void handle(std::size_t i, std::uint32_t events) {
        Slot& slot = slots_[i];
        if (!slot.sent) {
            if (events & (EPOLLERR | EPOLLHUP)) return finish(i, false, true);
            ssize_t n = ::send(slot.fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL);
            if (n != static_cast<ssize_t>(kRequest.size())) return finish(i, false, true);
            slot.sent = true;
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u64 = i;
            ::epoll_ctl(epoll_, EPOLL_CTL_MOD, slot.fd, &event);
            return;
        }
        char buffer[4096];
        for (;;) {
            ssize_t n = ::recv(slot.fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                slot.reply.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0) return finish(i, completeOk(slot.reply), true);
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            if (errno == EINTR) continue;
            return finish(i, false, true);
        }
    }

    void finish(std::size_t i, bool ok, bool again) {
        Slot& slot = slots_[i];
        ::close(slot.fd);
        slot.fd = -1;
        --inFlight_;
        (ok ? totals_.complete : totals_.failed)++;
        if (again) open(i);
    }

    const sockaddr_in server_;
    const long limit_;
    std::vector<Slot> slots_;
    Totals& totals_;
    int epoll_ = -1;
    int inFlight_ = 0;
};

long argument(int argc, char** argv, int index, long fallback) {
    return argc > index ? std::strtol(argv[index], nullptr, 10) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: panel_load PORT [REQUESTS [CONNECTIONS [THREADS]]]\n");
        return 2;
    }
    const long port = argument(argc, argv, 1, 0);
    const long requests = argument(argc, argv, 2, 100000);
    const int connections = static_cast<int>(argument(argc, argv, 3, 32));
    const int threads = std::clamp(static_cast<int>(argument(argc, argv, 4, 4)), 1, connections);

    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    Totals totals;
    std::vector<Worker> workers;
    workers.reserve(static_cast<std::size_t>(threads));
    for (int t = 0; t < threads; ++t)
        workers.emplace_back(server, requests, connections / threads + (t < connections % threads),
                             totals);
    auto start = Clock::now();
    std::vector<std::thread> running;
    for (auto& worker : workers) running.emplace_back([&worker] { worker.run(); });
    for (auto& thread : running) thread.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%.0f %ld %ld\n", static_cast<double>(totals.complete) / seconds,
                totals.complete.load(), totals.failed.load());
    return 0;
}
