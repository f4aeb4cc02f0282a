// Signs the same ListObjectsV2 request over and over with one signer (so the day's key is
// cached after the first) and prints wall and CPU microseconds per signature and the last
// Authorization,
// which botocore_bench.py must reproduce.

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "accounts/sigv4_signer.hpp"

int main(int argc, char** argv) {
    using namespace std::chrono;
    const long rounds = argc > 1 ? std::atol(argv[1]) : 200000;
    const auto instant = sys_days(2026y / December / 15) + hours(5) + minutes(21) + seconds(3);
    nimbrel::S3SigV4Signer signer("AKIAIOSFODNN7EXAMPLE",
                                  "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                                  "bucket.s3.eu-central-1.amazonaws.com", "eu-central-1", "https",
                                  "s3", [&] { return instant; });
    const std::vector<nimbrel::QueryItem> query = {
        {"list-type", "2"},
        {"max-keys", "1000"},
        {"continuation-token", "1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM="}};

    std::string authorization;
    for (int i = 0; i < 1000; ++i)
        authorization = *signer.signedGETRequest("/", query).header("Authorization");
    timespec cpuStart{}, cpuEnd{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuStart);
    auto start = steady_clock::now();
    for (long i = 0; i < rounds; ++i) {
        auto request = signer.signedGETRequest("/", query);
        if (request.headers.size() != 4) return 1;
        if (i + 1 == rounds) authorization = request.headers[3].second;
    }
    double us = duration<double, std::micro>(steady_clock::now() - start).count() / double(rounds);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuEnd);
    double cpuUs = ((cpuEnd.tv_sec - cpuStart.tv_sec) * 1e9 + (cpuEnd.tv_nsec - cpuStart.tv_nsec)) /
                   1e3 / double(rounds);
    // Wall and CPU time per signature: on a busy machine the CPU time is the steadier figure.
    std::printf("%.3f %.3f\n%s\n", us, cpuUs, authorization.c_str());
    return 0;
}
