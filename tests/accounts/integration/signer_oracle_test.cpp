// Our signer beside botocore's S3 signer on the same ListObjectsV2 requests.

#include <gtest/gtest.h>

#include "accounts/sigv4_signer.hpp"
#include "tests/accounts/integration/accounts_fixtures.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono;

TEST(SignerOracle, AgreesWithBotocore) {
    if (!test::pythonTools()) GTEST_SKIP() << test::pythonToolsMissing();
    struct Case {
        std::string scheme, host, path, region;
        std::vector<QueryItem> query;
    };
    const std::vector<std::string> tokens = {
        "1/2=3&4+5 6~7", "  ", "a%2Fb", "\xC3\xA9t\xC3\xA9", "==", "~-_.", "+/+/+"};
    std::vector<Case> cases = {
        {"https",
         "bucket.s3.us-east-1.amazonaws.com",
         "/",
         "us-east-1",
         {{"list-type", "2"}, {"max-keys", "1000"}}},
        {"https",
         "s3.us-west-2.amazonaws.com",
         "/bucket",
         "us-west-2",
         {{"list-type", "2"}, {"max-keys", "1"}}},
        {"https",
         "0123456789abcdef0123456789abcdef.r2.cloudflarestorage.com",
         "/kvb-bucket",
         "auto",
         {{"max-keys", "1000"}, {"list-type", "2"}}},
        {"http",
         "127.0.0.1:9000",
         "/my.bucket_1-x",
         "us-east-1",
         {{"list-type", "2"}, {"max-keys", "1000"}}},
        {"http", "my-bucket.localhost:9000", "/", "us-east-1", {{"list-type", "2"}}},
    };
    for (const auto& token : tokens) {
        cases.push_back(
            {"https",
             "bucket.s3.eu-central-1.amazonaws.com",
             "/",
             "eu-central-1",
             {{"list-type", "2"}, {"max-keys", "1000"}, {"continuation-token", token}}});
        cases.push_back(
            {"http",
             "localhost:4566",
             "/Bucket.Name",
             "us-east-1",
             {{"continuation-token", token}, {"max-keys", "1000"}, {"list-type", "2"}}});
    }

    const auto instant = sys_days(2026y / December / 15) + hours(5) + minutes(21) + seconds(3);
    nlohmann::json input = nlohmann::json::array();
    std::vector<std::string> ours;
    for (const auto& c : cases) {
        S3SigV4Signer signer("AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                             c.host, c.region, c.scheme, "s3", [&] { return instant; });
        ours.push_back(*signer.signedGETRequest(c.path, c.query).header("Authorization"));
        nlohmann::json query = nlohmann::json::array();
        for (const auto& item : c.query) query.push_back({item.name, item.value.value_or("")});
        input.push_back({{"scheme", c.scheme},
                         {"host", c.host},
                         {"path", c.path},
                         {"query", query},
                         {"region", c.region},
                         {"accessKey", "AKIAIOSFODNN7EXAMPLE"},
                         {"secretKey", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"},
                         {"amzDate", sigv4::amzDate(instant)}});
    }
    test::TempDir dir;
    test::writeFile(dir / "cases.json", input.dump());
    auto result =
        test::runToEnd("/bin/sh", {"-c", "exec \"$0\" \"$1\" < \"$2\"", test::pythonTools()->python,
                                   test::accountsFixture("botocore_sign.py"), dir / "cases.json"});
    ASSERT_EQ(result.status, 0) << result.output;
    auto theirs = nlohmann::json::parse(result.output);
    ASSERT_EQ(theirs.size(), ours.size());
    for (std::size_t i = 0; i < ours.size(); ++i)
        EXPECT_EQ(ours[i], theirs[i].get<std::string>()) << input[i].dump();
}

}  // namespace
}  // namespace nimbrel
