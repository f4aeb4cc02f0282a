// Measurements of the panel's loopback interface.
//
//   panel_bench parse       parseRequest on a typical authorised head and on a 1 MiB body, beside
//                           a plain copy of the same bytes
//   panel_bench serve       our server with the live data source (the real coordinator, pin
//                           manager and mount table) on a free port; prints the port, serves until
//                           its standard input closes
//   panel_bench reference   the least a loopback responder can do on one asio thread: read to the
//                           end of the head, write a fixed 200 answer, close
//
// bench/panel/run.sh drives panel_load against the two servers.

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include "bench/support/panel_stack.hpp"
#include "pinning/panel_ipc_request.hpp"
#include "platform/main_executor.hpp"

namespace nimbrel {
namespace {

double threadCpuNanos() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// CPU time of this thread per call, the best of several rounds: other work on a busy machine
// only ever makes a round slower (caches, frequency), and time spent waiting for a core is not
// counted at all.
template <class F>
double nanosPerCall(F&& f, int iterations) {
    for (int i = 0; i < iterations / 10 + 1; ++i) f();
    double best = 1e300;
    for (int round = 0; round < 7; ++round) {
        double start = threadCpuNanos();
        for (int i = 0; i < iterations; ++i) f();
        double ns = (threadCpuNanos() - start) / iterations;
        if (ns < best) best = ns;
    }
    return best;
}

// Keeps a result alive so the work is not optimised away.
std::atomic<std::size_t> sink{0};

int parseBench() {
    const std::string head =
        "GET /progress?jobId=8F14E45F-CEEA-467F-A0E6-1B0D3C3F9A2B HTTP/1.1\r\n"
        "Host: 127.0.0.1:9568\r\n"
        "Authorization: Bearer 3f9a1c0e7b2d4a6f8e1c3b5d7f9a2c4e6b8d0f1a3c5e7b9d2f4a6c8e0b1d3f5a\r\n"
        "Accept: */*\r\n\r\n";
    std::string big =
        "POST /pin HTTP/1.1\r\nAuthorization: Bearer x\r\nContent-Length: 1048576\r\n\r\n";
    big += std::string(1048576, 'p');

    auto parseHead = [&] { sink += PanelIPCParser::parseRequest(head)->headers.size(); };
    auto copyHead = [&] { sink += std::string(head).size(); };
    auto parseBig = [&] { sink += PanelIPCParser::parseRequest(big)->body.size(); };
    auto copyBig = [&] { sink += std::string(big).size(); };

    double headNs = nanosPerCall(parseHead, 200000);
    double headCopyNs = nanosPerCall(copyHead, 200000);
    double bigNs = nanosPerCall(parseBig, 100);
    double bigCopyNs = nanosPerCall(copyBig, 100);
    std::printf(
        "parseRequest, %zu-byte authorised head: %.0f ns per request (reference: copying "
        "the same bytes %.0f ns)\n",
        head.size(), headNs, headCopyNs);
    std::printf(
        "parseRequest, 1 MiB body: %.0f us per request, %.2f GB/s (reference: copying the "
        "same bytes %.0f us, %.2f GB/s)\n",
        bigNs / 1000, big.size() / bigNs, bigCopyNs / 1000, big.size() / bigCopyNs);
    return 0;
}

// Waits until standard input closes (run.sh keeps a pipe open while it measures).
void waitForStdinToClose() {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
}

int serveBench() {
    char tmpl[] = "/tmp/nb-panel-bench-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    ManualClock clock;
    std::atomic<bool> stop{false};
    std::atomic<int> port{0};
    // The main queue: a thread of its own that owns the coordinator and the pin manager.
    std::thread mainThread([&] {
        ManualExecutor main(clock);
        bench::PanelStack stack(main, dir + "/settings.json",
                                std::make_shared<ProcessRunnerWarmupExecutor>("/bin/false", dir),
                                dir + "/state");
        port = stack.server->listeningPort();
        main.runUntil([&] { return stop.load(); }, std::chrono::hours(24));
        stack.server.reset();
        main.runUntilIdle();
    });
    while (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::printf("%d\n", port.load());
    std::fflush(stdout);
    waitForStdinToClose();
    stop = true;
    mainThread.join();
    std::filesystem::remove_all(dir);
    return 0;
}

int referenceServer() {
    using asio::ip::tcp;
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    static const std::string body =
        "{\"mounted\":false,\"backend\":\"webdav\",\"profile\":\"archive\"}";
    static const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    struct Session : std::enable_shared_from_this<Session> {
        explicit Session(tcp::socket s) : socket(std::move(s)) {}
        void run() {
            asio::async_read_until(socket, buffer, "\r\n\r\n",
                                   [self = shared_from_this()](asio::error_code ec, std::size_t) {
                                       if (ec) return;
                                       asio::async_write(self->socket, asio::buffer(answer),
                                                         [self](asio::error_code, std::size_t) {
                                                             asio::error_code ignored;
                                                             self->socket.close(ignored);
                                                         });
                                   });
        }
        tcp::socket socket;
        asio::streambuf buffer;
    };
    std::function<void()> accept = [&] {
        acceptor.async_accept([&](asio::error_code ec, tcp::socket socket) {
            if (!ec) std::make_shared<Session>(std::move(socket))->run();
            accept();
        });
    };
    accept();
    std::printf("%d\n", acceptor.local_endpoint().port());
    std::fflush(stdout);
    std::thread ioThread([&] { io.run(); });
    waitForStdinToClose();
    io.stop();
    ioThread.join();
    return 0;
}

}  // namespace
}  // namespace nimbrel

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "parse") return nimbrel::parseBench();
    if (mode == "serve") return nimbrel::serveBench();
    if (mode == "reference") return nimbrel::referenceServer();
    std::fprintf(stderr, "usage: panel_bench parse|serve|reference\n");
    return 2;
}
