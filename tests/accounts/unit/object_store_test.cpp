#include "accounts/object_store_client.hpp"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

using namespace std::chrono;
namespace M = StoreMessages;

std::optional<std::string> endpointMessage(std::string_view endpoint) {
    try {
        ObjectStoreClient::validatedEndpoint(endpoint);
        return std::nullopt;
    } catch (const StoreError& e) {
        EXPECT_EQ(e.kind(), StoreError::Kind::invalidConfiguration);
        return e.message();
    }
}

TEST(EndpointValidation, Accepted) {
    struct Case {
        const char* endpoint;
        ValidatedEndpoint want;
    };
    const std::vector<Case> cases = {
        {"  HTTPS://S3.Example.COM/ \n", {"https", "s3.example.com", std::nullopt}},
        {"S3.Example.com", {"https", "s3.example.com", std::nullopt}},
        {"s3.example.com:8443", {"https", "s3.example.com", 8443}},
        {"http://localhost", {"http", "localhost", std::nullopt}},
        {"http://127.0.0.1:9000/", {"http", "127.0.0.1", 9000}},
        {"HTTP://LocalHost:9000", {"http", "localhost", 9000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        EXPECT_EQ(endpointMessage(c.endpoint), std::nullopt);
        EXPECT_EQ(ObjectStoreClient::validatedEndpoint(c.endpoint), c.want);
    }
}

TEST(EndpointValidation, RefusedWithTheFirstRuleBroken) {
    const std::vector<std::pair<const char*, std::string_view>> cases = {
        {"", M::endpointEmpty},
        {" \t\n", M::endpointEmpty},
        {"https://", M::endpointNotHost},
        {"https://:9000", M::endpointNotHost},
        {"https://s3.example.com:port", M::endpointNotHost},
        {"https://s3 example.com", M::endpointNotHost},
        {"1http://s3.example.com", M::endpointNotHost},
        // User information wins over every later rule.
        {"https://key:secret@s3.example.com", M::endpointCredentials},
        {"ftp://key@bad_host/bucket?x#y", M::endpointCredentials},
        {"https://s3.example.com/bucket", M::endpointHasPath},
        {"https://s3.example.com?", M::endpointHasPath},
        {"https://s3.example.com/?list-type=2", M::endpointHasPath},
        {"https://s3.example.com#top", M::endpointHasPath},
        {"https://s3_example.com", M::endpointHostCharacters},
        {"https://s3.exämple.com", M::endpointHostCharacters},
        {"https://[::1]:9000", M::endpointHostCharacters},
        {"http://s3.example.com", M::endpointPlainHTTP},
        {"http://127.0.0.2:9000", M::endpointPlainHTTP},
        {"ftp://s3.example.com", M::endpointScheme},
        {"file://localhost", M::endpointScheme},
    };
    for (const auto& [endpoint, message] : cases)
        EXPECT_EQ(endpointMessage(endpoint), std::string(message)) << endpoint;
}

TEST(BucketRule, Names) {
    const std::string longest(255, 'a');
    for (std::string ok : {std::string("b"), longest, std::string("My.Bucket_1-x"),
                           std::string("..a"), std::string("...")})
        EXPECT_TRUE(ObjectStoreClient::isValidBucketName(ok)) << ok;
    for (std::string bad :
         {std::string(""), longest + "a", std::string("a/b"), std::string("b\xC3\xA9"),
          std::string("a b"), std::string("."), std::string(".."), std::string("a%2F")})
        EXPECT_FALSE(ObjectStoreClient::isValidBucketName(bad)) << bad;
}

TEST(PageRequest, HostPathAndQueryPerStyle) {
    const auto instant = sys_days(2026y / December / 15) + hours(5);
    struct Case {
        const char* endpoint;
        bool pathStyle;
        std::optional<std::string> token;
        const char* host;
        const char* url;
    };
    const std::vector<Case> cases = {
        {"s3.example.com", true, std::nullopt, "s3.example.com",
         "https://s3.example.com/bkt?list-type=2&max-keys=1000"},
        {"s3.example.com", false, std::nullopt, "bkt.s3.example.com",
         "https://bkt.s3.example.com/?list-type=2&max-keys=1000"},
        {"http://127.0.0.1:9000", true, "a b", "127.0.0.1:9000",
         "http://127.0.0.1:9000/bkt?continuation-token=a%20b&list-type=2&max-keys=1000"},
        {"https://s3.example.com:8443", false, std::nullopt, "bkt.s3.example.com:8443",
         "https://bkt.s3.example.com:8443/?list-type=2&max-keys=1000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        ObjectStoreClient client{c.endpoint,  "us-east-1", "bkt",
                                 c.pathStyle, {},          [&] { return instant; }};
        auto request = client.pageRequest("AK", "SK", "1000", c.token);
        EXPECT_EQ(request.url, c.url);
        EXPECT_EQ(request.header("Host"), c.host);
    }
}

TEST(PageRequest, ConfigurationErrors) {
    auto message = [](ObjectStoreClient client) -> std::string {
        try {
            client.pageRequest("AK", "SK", "1", std::nullopt);
        } catch (const StoreError& e) {
            return e.message();
        }
        return "(none)";
    };
    // The endpoint is checked before the bucket.
    EXPECT_EQ(message({"http://example.com", "auto", "a/b", true}), M::endpointPlainHTTP);
    EXPECT_EQ(message({"example.com", "auto", "a/b", true}), M::bucketName);
    EXPECT_EQ(message({"example.com", "auto", "..", true}), M::bucketName);
    EXPECT_EQ(message({"example.com", "auto", " bkt", true}), M::bucketName);
}

TEST(ListingParser, Pages) {
    struct Case {
        const char* name;
        std::string body;
        std::int64_t bytes, count;
        bool truncated;
        std::optional<std::string> token;
    };
    const std::vector<Case> cases = {
        {"two objects and a token",
         R"(<?xml version="1.0"?><ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)"
         R"(<IsTruncated>true</IsTruncated><Contents><Key>a</Key><Size>10</Size></Contents>)"
         R"(<Contents><Key>b</Key><Size>
  32
</Size></Contents><NextContinuationToken> x&amp;y= </NextContinuationToken></ListBucketResult>)",
         42, 2, true, "x&y="},
        {"empty token still a token",
         "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>"
         "</NextContinuationToken></ListBucketResult>",
         0, 0, true, ""},
        {"white space, a plus sign and leading zeros",
         "<ListBucketResult><Contents><Size> 12 </Size></Contents><Contents><Size>+3</Size>"
         "</Contents><Contents><Size>007</Size></Contents><Contents><Size>0</Size></Contents>"
         "</ListBucketResult>",
         22, 4, false, std::nullopt},
        {"prefixed root",
         "<s3:ListBucketResult xmlns:s3=\"x\"><Size>5</Size></s3:ListBucketResult>", 5, 1, false,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto page = ListingParser::parse(c.body);
        EXPECT_EQ(page.bytes, c.bytes);
        EXPECT_EQ(page.count, c.count);
        EXPECT_EQ(page.isTruncated, c.truncated);
        EXPECT_EQ(page.nextToken, c.token);
    }
    for (std::string bad : {"", "<Error><Code>AccessDenied</Code></Error>",
                            "<ListBucketResult><Contents><Size>1</Size>"})
        EXPECT_THROW(ListingParser::parse(bad), StoreError) << bad;
}

// A size that cannot be counted fails the page, naming the object, rather than being skipped
// (which would read as a smaller bucket).
TEST(ListingParser, SizesThatCannotBeCounted) {
    auto failure = [](const std::string& body) -> std::string {
        try {
            ListingParser::parse(body);
        } catch (const StoreError& e) {
            EXPECT_EQ(e.kind(), StoreError::Kind::invalidResponse);
            return e.message();
        }
        return "(counted)";
    };
    for (std::string size : {"99999999999999999999", "9223372036854775808", "1.5", "abc", "0x10",
                             "1e3", "", " ", "-", "1 2", "++1", "&#x31;&#x2E;5"}) {
        SCOPED_TRACE("size \"" + size + "\"");
        auto message = failure(
            "<ListBucketResult><Contents><Key>ok.txt</Key><Size>4</Size></Contents>"
            "<Contents><Key>photos/big.raw</Key><Size>" +
            size +
            "</Size></Contents>"
            "</ListBucketResult>");
        EXPECT_EQ(message,
                  "The bucket listing gives the object \"photos/big.raw\" a size that cannot be "
                  "counted.");
    }
    EXPECT_EQ(failure("<ListBucketResult><Contents><Size>-5</Size><Key>k</Key></Contents>"
                      "</ListBucketResult>"),
              "The bucket listing gives the object \"k\" a negative size.");
    // Entities a document declares are never expanded, so this size is empty.
    EXPECT_EQ(failure("<!DOCTYPE x [<!ENTITY e \"1\">]><ListBucketResult><Size>&e;</Size>"
                      "</ListBucketResult>"),
              "The bucket listing gives an object a size that cannot be counted.");
    // A hostile key is shown without its control characters and cut short.
    auto message = failure("<ListBucketResult><Contents><Key>a&#10;b" + std::string(300, 'x') +
                           "</Key><Size>x</Size></Contents></ListBucketResult>");
    EXPECT_TRUE(message.starts_with("The bucket listing gives the object \"a?bxxx")) << message;
    EXPECT_LT(message.size(), 220u) << message;
}

}  // namespace
}  // namespace nimbrel
