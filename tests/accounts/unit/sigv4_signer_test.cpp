#include "accounts/sigv4_signer.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace nimbrel {
namespace {

using namespace std::chrono;

constexpr const char* emptyHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

system_clock::time_point utc(int y, unsigned m, unsigned d, int hh, int mm, int ss,
                             milliseconds extra = milliseconds(0)) {
    return sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss) + extra;
}

TEST(SigV4Core, SigningKeyOfTheIAMExample) {
    auto key = sigv4::signingKey("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20120215",
                                 "us-east-1", "iam");
    EXPECT_EQ(sigv4::toHex(key.data(), key.size()),
              "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

// AWS's published requests: the signature test suite's GET cases (service "service") and the S3
// "GET Bucket (List Objects)" example.
TEST(SigV4Core, PublishedExamples) {
    struct Case {
        const char* name;
        const char* host;
        std::vector<QueryItem> query;
        const char* canonicalQuery;
        const char* signature;
    };
    const std::string ha = "\xE1\x88\xB4";  // U+1234
    const std::vector<Case> suite = {
        {"get-vanilla",
         "example.amazonaws.com",
         {},
         "",
         "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
        {"get-vanilla-query-order-key-case",
         "example.amazonaws.com",
         {{"Param2", "value2"}, {"Param1", "value1"}},
         "Param1=value1&Param2=value2",
         "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
        {"get-vanilla-query-order-value",
         "example.amazonaws.com",
         {{"Param1", "value2"}, {"Param1", "value1"}},
         "Param1=value1&Param1=value2",
         "5772eed61e12b33fae39ee5e7012498b51d56abc0abb7c60486157bd471c4694"},
        {"get-vanilla-query-order-encoded",
         "example.amazonaws.com",
         {{"Param-3", "Value3"}, {"Param", "Value2"}, {ha, "Value1"}},
         "%E1%88%B4=Value1&Param=Value2&Param-3=Value3",
         "371d3713e185cc334048618a97f809c9ffe339c62934c032af5a0e595648fcac"},
    };
    const auto suiteKey = sigv4::signingKey("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20150830",
                                            "us-east-1", "service");
    for (const auto& c : suite) {
        SCOPED_TRACE(c.name);
        sigv4::Request request{
            "GET", "/", c.query, {{"Host", c.host}, {"X-Amz-Date", "20150830T123600Z"}}, emptyHash};
        auto s = sigv4::sign(request, "AKIDEXAMPLE", suiteKey, "20150830T123600Z", "us-east-1",
                             "service");
        EXPECT_EQ(sigv4::canonicalQuery(c.query), c.canonicalQuery);
        EXPECT_EQ(s.signature, c.signature) << s.canonicalRequest;
        EXPECT_EQ(s.authorization,
                  std::string("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/"
                              "aws4_request, SignedHeaders=host;x-amz-date, Signature=") +
                      c.signature);
    }

    const auto s3Key = sigv4::signingKey("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "20130524",
                                         "us-east-1", "s3");
    sigv4::Request listing{"GET",
                           "/",
                           {{"prefix", "J"}, {"max-keys", "2"}},
                           {{"Host", "examplebucket.s3.amazonaws.com"},
                            {"x-amz-date", "20130524T000000Z"},
                            {"x-amz-content-sha256", emptyHash}},
                           emptyHash};
    auto s =
        sigv4::sign(listing, "AKIAIOSFODNN7EXAMPLE", s3Key, "20130524T000000Z", "us-east-1", "s3");
    EXPECT_EQ(s.signedHeaders, sigv4::s3SignedHeaders);
    EXPECT_EQ(s.signature, "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7");
}

TEST(SigV4Core, CanonicalRequestLayout) {
    sigv4::Request request{
        "GET", "/", {}, {{"host", "h"}, {"x-amz-date", "20260101T000000Z"}}, "UNSIGNED-PAYLOAD"};
    auto key = sigv4::signingKey("s", "20260101", "auto", "s3");
    auto s = sigv4::sign(request, "AK", key, "20260101T000000Z", "auto", "s3");
    // No query: an empty third line; the header block ends with its own line feed, then an
    // empty line; no trailing line feed.
    EXPECT_EQ(s.canonicalRequest,
              "GET\n/\n\nhost:h\nx-amz-date:20260101T000000Z\n\nhost;x-amz-date\nUNSIGNED-PAYLOAD");
    EXPECT_EQ(s.stringToSign,
              "AWS4-HMAC-SHA256\n20260101T000000Z\n20260101/auto/s3/aws4_request\n" +
                  sigv4::sha256Hex(s.canonicalRequest));
}

TEST(SigV4Core, Encoding) {
    struct Case {
        std::vector<QueryItem> items;
        const char* canonical;
    };
    const std::vector<Case> cases = {
        {{}, ""},
        {{{"max-keys", "1000"}, {"list-type", "2"}, {"continuation-token", "t"}},
         "continuation-token=t&list-type=2&max-keys=1000"},
        {{{"list-type", "2"}, {"continuation-token", "t"}, {"max-keys", "1000"}},
         "continuation-token=t&list-type=2&max-keys=1000"},
        {{{"acl", std::nullopt}}, "acl="},
        {{{"v", "a/b=c&d+e f~g-h_i.j"}}, "v=a%2Fb%3Dc%26d%2Be%20f~g-h_i.j"},
        // Equal names: by encoded value, whatever order they came in.
        {{{"a", "2"}, {"a", "1"}}, "a=1&a=2"},
        {{{"a", "1"}, {"a", "2"}}, "a=1&a=2"},
        // Sorted after encoding: "%2B" sorts before "-".
        {{{"a-b", "1"}, {"a+b", "2"}}, "a%2Bb=2&a-b=1"},
    };
    for (const auto& c : cases) EXPECT_EQ(sigv4::canonicalQuery(c.items), c.canonical);

    EXPECT_EQ(sigv4::canonicalURI("/"), "/");
    EXPECT_EQ(sigv4::canonicalURI("/my bucket+x/a~b"), "/my%20bucket%2Bx/a~b");
    EXPECT_EQ(sigv4::canonicalURI("/\xC3\xA9"), "/%C3%A9");
}

TEST(SigV4Core, AmzDateTakesTheWholeSecond) {
    EXPECT_EQ(sigv4::amzDate(utc(2026, 12, 15, 5, 21, 3, milliseconds(999))), "20261215T052103Z");
}

class SignerTest : public ::testing::Test {
protected:
    system_clock::time_point now = utc(2026, 12, 15, 5, 21, 3);
    S3SigV4Signer signer(std::string host, std::string scheme = "https") {
        return S3SigV4Signer("AKIDEXAMPLE", "secret", std::move(host), "auto", std::move(scheme),
                             "s3", [this] { return now; });
    }
    // What the request must carry: the general core's signature of the same request.
    std::string expectedAuthorization(const std::string& host, const std::string& path,
                                      const std::vector<QueryItem>& query) {
        std::string date = sigv4::amzDate(now);
        sigv4::Request r{
            "GET",
            path,
            query,
            {{"host", host}, {"x-amz-content-sha256", "UNSIGNED-PAYLOAD"}, {"x-amz-date", date}},
            "UNSIGNED-PAYLOAD"};
        return sigv4::sign(r, "AKIDEXAMPLE",
                           sigv4::signingKey("secret", date.substr(0, 8), "auto", "s3"), date,
                           "auto", "s3")
            .authorization;
    }
};

TEST_F(SignerTest, RequestCarriesWhatWasSigned) {
    struct Case {
        std::string host;
        std::string scheme;
        std::string path;
        std::vector<QueryItem> query;
        std::string url;
    };
    const std::vector<Case> cases = {
        {"s3.example.com", "https", "/bucket", {}, "https://s3.example.com/bucket"},
        {"bucket.s3.example.com",
         "https",
         "/",
         {{"max-keys", "1000"}, {"list-type", "2"}, {"continuation-token", "a/b=c&d+e f~"}},
         "https://bucket.s3.example.com/"
         "?continuation-token=a%2Fb%3Dc%26d%2Be%20f~&list-type=2&max-keys=1000"},
        {"127.0.0.1:9000",
         "http",
         "/my bucket+1",
         {{"flag", std::nullopt}},
         "http://127.0.0.1:9000/my%20bucket%2B1?flag="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto request = signer(c.host, c.scheme).signedGETRequest(c.path, c.query);
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.url, c.url);
        EXPECT_EQ(request.timeout, seconds(60));
        ASSERT_EQ(request.headers.size(), 4u);
        EXPECT_EQ(request.headers[0], HeaderField("Host", c.host));
        EXPECT_EQ(request.headers[1], HeaderField("x-amz-content-sha256", "UNSIGNED-PAYLOAD"));
        EXPECT_EQ(request.headers[2], HeaderField("x-amz-date", "20261215T052103Z"));
        EXPECT_EQ(request.headers[3].first, "Authorization");
        EXPECT_EQ(request.headers[3].second, expectedAuthorization(c.host, c.path, c.query));
        EXPECT_TRUE(RE2::FullMatch(
            request.headers[3].second,
            R"(AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20261215/auto/s3/aws4_request, )"
            R"(SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature=[0-9a-f]{64})"));
    }
}

TEST_F(SignerTest, OneInstantForDateAndScopeAtMidnight) {
    now = utc(2026, 12, 31, 23, 59, 59, milliseconds(999));
    auto request = signer("h.example").signedGETRequest("/", {});
    EXPECT_EQ(request.header("x-amz-date"), "20261231T235959Z");
    EXPECT_NE(request.header("authorization")->find("/20261231/auto/s3/aws4_request"),
              std::string::npos);
}

TEST_F(SignerTest, CachedKeyFollowsTheDate) {
    auto s = signer("h.example");
    auto first = s.signedGETRequest("/", {{"list-type", "2"}});
    EXPECT_EQ(first.header("Authorization"),
              expectedAuthorization("h.example", "/", {{"list-type", "2"}}));
    now += hours(24);  // the next day needs a new key
    auto second = s.signedGETRequest("/", {{"list-type", "2"}});
    EXPECT_EQ(second.header("Authorization"),
              expectedAuthorization("h.example", "/", {{"list-type", "2"}}));
    // A copy shares the cache and signs the same.
    S3SigV4Signer copy = s;
    EXPECT_EQ(copy.signedGETRequest("/", {{"list-type", "2"}}).header("Authorization"),
              second.header("Authorization"));
}

// The signer keeps hash states for the key and for the start of a string to sign, which is the
// same within one second: moving the clock back and forth, and signing from several threads at
// once, must still give exactly the core's signatures.
TEST_F(SignerTest, KeptStatesFollowTheClock) {
    auto s = signer("h.example");
    const std::vector<QueryItem> query = {{"list-type", "2"}, {"continuation-token", "x/y"}};
    const auto start = now;
    for (auto offset : {seconds(0), seconds(0), seconds(1), seconds(0), seconds(86400), seconds(1)}) {
        now = start + offset;
        EXPECT_EQ(s.signedGETRequest("/b", query).header("Authorization"),
                  expectedAuthorization("h.example", "/b", query));
    }
    now = start;
    const std::string expected = expectedAuthorization("h.example", "/b", query);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                if (s.signedGETRequest("/b", query).header("Authorization") != expected) ++wrong;
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, 0);
}

TEST_F(SignerTest, HostsThatFormNoURL) {
    for (std::string host : {"", ":9000", "a b.example", "user@h.example", "h.example/path",
                             "h.example?q", "[::1", "h.example:port", "h.example:99999"}) {
        SCOPED_TRACE(host);
        EXPECT_THROW(signer(host).signedGETRequest("/", {}), SignError);
    }
    EXPECT_THROW(signer("h.example", "HTTPS").signedGETRequest("/", {}), SignError);
    EXPECT_THROW(signer("h.example", "").signedGETRequest("/", {}), SignError);
    EXPECT_THROW(signer("h.example").signedGETRequest("bucket", {}), SignError);
    EXPECT_NO_THROW(signer("[::1]:9000", "http").signedGETRequest("/", {}));
}

}  // namespace
}  // namespace nimbrel
