// Signs one ListObjectsV2 request over and over with one signer (so the day's key is cached after
// the first) and prints microseconds per signature, the best and the median of several trials:
//   1. at one instant, as a burst of requests within one second is signed;
//   2. with the clock one second further for every signature;
//   3. the floor: only the SHA-256 work a signature of this request needs (the canonical request's
//      hash, then the HMAC of the string to sign from kept key states), through OpenSSL directly.
// Then the Authorization of (1), which botocore_bench.py must reproduce.

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "accounts/sigv4_signer.hpp"

namespace {

using namespace std::chrono;

constexpr int kTrials = 40;

struct Figure {
    double best, median;
};

// Microseconds per call of each body over `rounds` calls, as the best and the median of kTrials
// trials. The bodies take turns trial by trial, so a busy spell of a shared machine falls on all
// of them alike.
template <typename... Bodies>
std::vector<Figure> measure(long rounds, Bodies... bodies) {
    std::vector<std::vector<double>> trials(sizeof...(Bodies));
    auto run = [&](std::size_t which, auto& body, long count) {
        auto start = steady_clock::now();
        for (long i = 0; i < count; ++i) body();
        if (which < trials.size())
            trials[which].push_back(duration<double, std::micro>(steady_clock::now() - start).count() /
                                    double(count));
    };
    std::size_t n = 0;
    (run(sizeof...(Bodies), bodies, rounds / 10), ...);  // warm up
    for (int t = 0; t < kTrials; ++t) {
        n = 0;
        (run(n++, bodies, rounds), ...);
    }
    std::vector<Figure> out;
    for (auto& list : trials) {
        std::sort(list.begin(), list.end());
        out.push_back({list.front(), list[list.size() / 2]});
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const long rounds = argc > 1 ? std::atol(argv[1]) : 20000;
    const auto instant = sys_days(2026y / December / 15) + hours(5) + minutes(21) + seconds(3);
    auto now = instant;
    const std::string accessKey = "AKIAIOSFODNN7EXAMPLE";
    const std::string secretKey = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
    const std::string host = "bucket.s3.eu-central-1.amazonaws.com";
    nimbrel::S3SigV4Signer signer(accessKey, secretKey, host, "eu-central-1", "https", "s3",
                                  [&] { return now; });
    const std::vector<nimbrel::QueryItem> query = {
        {"list-type", "2"},
        {"max-keys", "1000"},
        {"continuation-token", "1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM="}};

    // The same canonical request and string to sign, from the general signing core.
    const std::string date = nimbrel::sigv4::amzDate(instant);
    const auto key = nimbrel::sigv4::signingKey(secretKey, date.substr(0, 8), "eu-central-1", "s3");
    const auto signature = nimbrel::sigv4::sign(
        {"GET",
         "/",
         query,
         {{"host", host}, {"x-amz-content-sha256", "UNSIGNED-PAYLOAD"}, {"x-amz-date", date}},
         "UNSIGNED-PAYLOAD"},
        accessKey, key, date, "eu-central-1", "s3");
    const std::string& canonicalRequest = signature.canonicalRequest;
    const std::string& stringToSign = signature.stringToSign;
    unsigned char pad[64] = {};
    std::memcpy(pad, key.data(), key.size());
    for (auto& b : pad) b ^= 0x36;
    SHA256_CTX inner;
    SHA256_Init(&inner);
    SHA256_Update(&inner, pad, 64);
    SHA256_Update(&inner, stringToSign.data(), 64);
    for (auto& b : pad) b ^= 0x36 ^ 0x5c;
    SHA256_CTX outer;
    SHA256_Init(&outer);
    SHA256_Update(&outer, pad, 64);
    std::size_t sink = 0;
    auto sameSecond = [&] {
        now = instant;
        auto request = signer.signedGETRequest("/", query);
        sink += request.headers[3].second.size();
    };
    const auto unchanged = instant;
    auto newSecond = [&, later = unchanged]() mutable {
        later += seconds(1);
        now = later;
        auto request = signer.signedGETRequest("/", query);
        sink += request.headers[3].second.size();
    };
    auto floor = [&] {
        unsigned char digest[32];
        SHA256_CTX c;
        SHA256_Init(&c);
        SHA256_Update(&c, canonicalRequest.data(), canonicalRequest.size());
        SHA256_Final(digest, &c);
        c = inner;
        SHA256_Update(&c, stringToSign.data() + 64, stringToSign.size() - 64);
        SHA256_Final(digest, &c);
        c = outer;
        SHA256_Update(&c, digest, 32);
        SHA256_Final(digest, &c);
        sink += digest[0];
    };
    const auto figures = measure(rounds, sameSecond, newSecond, floor);

    now = instant;

    auto authorization = *signer.signedGETRequest("/", query).header("Authorization");
    if (authorization != signature.authorization) {
        std::fprintf(stderr, "the signer and the signing core disagree\n");
        return 1;
    }
    std::printf("%.3f %.3f\n%.3f %.3f\n%.3f %.3f\n%s\n", figures[0].best, figures[0].median,
                figures[1].best, figures[1].median, figures[2].best, figures[2].median,
                authorization.c_str());
    return sink == 0 ? 1 : 0;
}
