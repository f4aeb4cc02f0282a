// Totals one bucket ROUNDS times with ObjectStoreClient::usage and prints the median wall time in
// milliseconds, then the object count, byte count and requests of the last run.
//
//   nb_bench_usage ENDPOINT BUCKET ROUNDS
// Keys come from NB_BENCH_ACCESS_KEY / NB_BENCH_SECRET_KEY (any value for the scripted server).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "accounts/object_store_client.hpp"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s ENDPOINT BUCKET ROUNDS\n", argv[0]);
        return 2;
    }
    const char* access = std::getenv("NB_BENCH_ACCESS_KEY");
    const char* secret = std::getenv("NB_BENCH_SECRET_KEY");
    nimbrel::ObjectStoreClient client{argv[1], "us-east-1", argv[2], true};
    const int rounds = std::max(1, std::atoi(argv[3]));
    std::vector<double> times;
    nimbrel::BucketUsage usage;
    try {
        for (int i = 0; i < rounds; ++i) {
            auto start = std::chrono::steady_clock::now();
            usage = client.usage(access ? access : "AK", secret ? secret : "SK");
            times.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count());
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "usage failed: %s\n", e.what());
        return 1;
    }
    std::sort(times.begin(), times.end());
    std::printf("%.1f %lld %lld %d\n", times[times.size() / 2],
                static_cast<long long>(usage.objectCount), static_cast<long long>(usage.totalBytes),
                usage.requests);
    return 0;
}
