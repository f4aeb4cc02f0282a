// The object-store client against a scripted server, for what a real store will not do:
// redirect, never end a listing, or answer 200 with something that is not a listing.

#include <gtest/gtest.h>

#include "accounts/object_store_client.hpp"
#include "tests/accounts/integration/accounts_fixtures.hpp"

namespace nimbrel {
namespace {

using test::ScriptedServer;

ObjectStoreClient clientOf(const ScriptedServer& server) {
    return ObjectStoreClient{"http://127.0.0.1:" + std::to_string(server.port()), "auto", "bucket",
                             true};
}

#define REQUIRE_SERVER(server) \
    if (!(server).ready()) GTEST_SKIP() << "no python3 to run the scripted server"

std::string listingPage(const std::string& contents, bool truncated = false) {
    return R"(<?xml version="1.0" encoding="UTF-8"?><ListBucketResult )"
           R"(xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Name>bucket</Name><IsTruncated>)" +
           std::string(truncated ? "true" : "false") + "</IsTruncated>" + contents +
           "</ListBucketResult>";
}

TEST(ScriptedStore, RedirectIsRefusedAndItsTargetNeverContacted) {
    ScriptedServer target(ScriptedServer::listing(1, 3));
    REQUIRE_SERVER(target);
    ScriptedServer redirecting(ScriptedServer::fixed(
        301, "", {{"Location", "http://127.0.0.1:" + std::to_string(target.port()) + "/bucket"}}));
    REQUIRE_SERVER(redirecting);

    auto client = clientOf(redirecting);
    for (int round = 0; round < 2; ++round) {
        try {
            if (round == 0)
                client.usage("AK", "SK");
            else
                client.testConnection("AK", "SK");
            ADD_FAILURE() << "a redirect was followed or taken for success";
        } catch (const StoreError& e) {
            EXPECT_EQ(e, StoreError::requestFailed(301));
        }
    }
    EXPECT_EQ(redirecting.requests().size(), 2u);
    EXPECT_TRUE(target.requests().empty());
}

TEST(ScriptedStore, ListingThatNeverEndsStopsAtTheCapAndSaysSo) {
    ScriptedServer server(ScriptedServer::listing(3, 1000, 5, /*truncateLast=*/true));
    REQUIRE_SERVER(server);
    auto usage = clientOf(server).usage("AK", "SK");
    EXPECT_EQ(usage.requests, 50);
    EXPECT_FALSE(usage.complete);
    EXPECT_EQ(usage.objectCount, 50'000);
    EXPECT_EQ(usage.totalBytes, 250'000);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 50u);
    // Each page's token goes back signed and encoded; the query is sent sorted.
    EXPECT_EQ(requests[0]["query"], "list-type=2&max-keys=1000");
    EXPECT_EQ(requests[1]["query"],
              "continuation-token=tok%2F1%3Da%26b%2Bc%20d~&list-type=2&max-keys=1000");
    EXPECT_EQ(requests[1]["path"], "/bucket");
    EXPECT_EQ(requests[1]["headers"]["x-amz-content-sha256"], "UNSIGNED-PAYLOAD");
}

TEST(ScriptedStore, FiftyPagesThatEndAreComplete) {
    ScriptedServer server(ScriptedServer::listing(50, 1000, 2));
    REQUIRE_SERVER(server);
    auto usage = clientOf(server).usage("AK", "SK");
    EXPECT_EQ(usage, (BucketUsage{100'000, 50'000, true, 50}));
}

TEST(ScriptedStore, RepliesThatAreNotListings) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<BucketUsage> usage;  // none: invalidResponse
    };
    const std::vector<Case> cases = {
        {"not XML", "this is not xml", std::nullopt},
        {"HTML page", "<html><body><h1>Proxy login</h1><p>Size</p></body></html>", std::nullopt},
        {"truncated document", listingPage("<Contents><Size>10</Size></Contents>").substr(0, 180),
         std::nullopt},
        {"empty body", "", std::nullopt},
        {"negative size", listingPage("<Contents><Size>-5</Size></Contents>"), std::nullopt},
        {"sum beyond 64 bits",
         listingPage("<Contents><Size>9223372036854775807</Size></Contents>"
                     "<Contents><Size>1</Size></Contents>"),
         std::nullopt},
        {"sizes with spaces and fractions",
         listingPage("<Contents><Size> 12 </Size></Contents><Contents><Size>1.5</Size></Contents>"
                     "<Contents><Size></Size></Contents><Contents><Size>+3</Size></Contents>"),
         BucketUsage{15, 2, true, 1}},
        {"truncated without a token", listingPage("<Contents><Size>7</Size></Contents>", true),
         BucketUsage{7, 1, false, 1}},
        {"IsTruncated with a capital T",
         R"(<ListBucketResult><IsTruncated>True</IsTruncated><NextContinuationToken>t)"
         R"(</NextContinuationToken><Contents><Size>4</Size></Contents></ListBucketResult>)",
         BucketUsage{4, 1, true, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(ScriptedServer::fixed(200, c.body));
        REQUIRE_SERVER(server);
        auto client = clientOf(server);
        if (c.usage) {
            EXPECT_EQ(client.usage("AK", "SK"), *c.usage);
        } else {
            try {
                client.usage("AK", "SK");
                ADD_FAILURE() << "counted as a listing";
            } catch (const StoreError& e) {
                EXPECT_EQ(e.kind(), StoreError::Kind::invalidResponse) << e.what();
            }
            // A connection test only needs the 200.
            EXPECT_NO_THROW(client.testConnection("AK", "SK"));
        }
    }
}

TEST(ScriptedStore, R2ClientTurnsStatusesIntoItsOwnError) {
    ScriptedServer server(ScriptedServer::fixed(403, "<Error><Code>AccessDenied</Code></Error>"));
    REQUIRE_SERVER(server);
    R2Client::Target target;
    target.endpoint = "http://127.0.0.1:" + std::to_string(server.port());
    try {
        R2Client::usage("AK", "SK", {}, target);
        ADD_FAILURE() << "a 403 gave totals";
    } catch (const R2Client::R2Error& e) {
        EXPECT_EQ(e.status(), 403);
    }
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], std::string("/") + R2Client::Target::defaultBucket());
    EXPECT_NE(requests[0]["headers"]["authorization"].get<std::string>().find("/auto/s3/"),
              std::string::npos);

    // A transport failure passes unchanged.
    target.endpoint = "http://127.0.0.1:" + std::to_string(test::freePort());
    EXPECT_THROW(R2Client::usage("AK", "SK", {}, target), TransportError);
    // So does a configuration error.
    target.endpoint = "http://example.com";
    EXPECT_THROW(R2Client::usage("AK", "SK", {}, target), StoreError);
}

TEST(ScriptedStore, StopCancelsTheListing) {
    ScriptedServer server(ScriptedServer::listing(3, 1000, 1, true));
    REQUIRE_SERVER(server);
    std::stop_source stop;
    stop.request_stop();
    try {
        clientOf(server).usage("AK", "SK", stop.get_token());
        ADD_FAILURE() << "a stopped listing went on";
    } catch (const TransportError& e) {
        EXPECT_TRUE(e.cancelled());
    }
}

}  // namespace
}  // namespace nimbrel
