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
        {"sizes with spaces, a plus sign and leading zeros",
         listingPage("<Contents><Size> 12 </Size></Contents><Contents><Size>+3</Size></Contents>"
                     "<Contents><Size>0010</Size></Contents>"),
         BucketUsage{25, 3, true, 1}},
        {"a size of 20 digits",
         listingPage("<Contents><Key>a</Key><Size>4</Size></Contents><Contents><Key>b</Key>"
                     "<Size>99999999999999999999</Size></Contents>"),
         std::nullopt},
        {"a size with a fraction", listingPage("<Contents><Size>1.5</Size></Contents>"),
         std::nullopt},
        {"an empty size", listingPage("<Contents><Size></Size></Contents>"), std::nullopt},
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

// A key or region holding a line break never reaches the server, where it would have split the
// Authorization line into a header of its own.
TEST(ScriptedStore, ControlCharactersInKeysAndRegionAreNeverSent) {
    ScriptedServer server(ScriptedServer::listing(1, 3));
    REQUIRE_SERVER(server);
    struct Case {
        const char* name;
        std::string accessKey, secretKey, region;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"access key with CR LF", "AK\r\nX-Injected: 1", "SK", "auto",
         "The access key contains a line break or another control character."},
        {"access key with a bare line feed", "AK\n", "SK", "auto",
         "The access key contains a line break or another control character."},
        {"access key with DEL", std::string("AK\x7f"), "SK", "auto",
         "The access key contains a line break or another control character."},
        {"secret key with a tab", "AK", "S\tK", "auto",
         "The secret key contains a line break or another control character."},
        {"secret key with NUL", "AK", std::string("S\0K", 3), "auto",
         "The secret key contains a line break or another control character."},
        {"region with CR LF", "AK", "SK", "auto\r\nX-Injected: 1",
         "The region contains a line break or another control character."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = clientOf(server);
        client.region = c.region;
        for (int round = 0; round < 2; ++round) {
            try {
                if (round == 0)
                    client.usage(c.accessKey, c.secretKey);
                else
                    client.testConnection(c.accessKey, c.secretKey);
                ADD_FAILURE() << "sent";
            } catch (const StoreError& e) {
                EXPECT_EQ(e, StoreError::invalidConfiguration(c.message));
            }
        }
    }
    // Through R2Client the same error reaches the Accounts tab.
    R2Client::Target target;
    target.endpoint = "http://127.0.0.1:" + std::to_string(server.port());
    EXPECT_THROW(R2Client::usage("AK\r\nX-Injected: 1", "SK", {}, target), StoreError);
    EXPECT_TRUE(server.requests().empty());

    // Leading and trailing spaces are not control characters: sent as they are.
    EXPECT_NO_THROW(clientOf(server).testConnection(" AK ", " SK "));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0]["headers"]["authorization"].get<std::string>().starts_with(
        "AWS4-HMAC-SHA256 Credential= AK /"));

    // The session itself never sends a header with a line break, whoever built it.
    CredentialedSession session;
    HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/bucket";
    request.headers = {{"X-Token", "a\r\nX-Injected: 1"}};
    EXPECT_THROW(session.send(request), TransportError);
    request.headers = {{"X-Bad\nName", "v"}};
    EXPECT_THROW(session.send(request), TransportError);
    EXPECT_EQ(server.requests().size(), 1u);
}

// A connection test needs only the status: it ends once the headers are in, however long the
// body would be.
TEST(ScriptedStore, ConnectionTestDoesNotWaitForTheBody) {
    for (int status : {200, 403}) {
        SCOPED_TRACE(status);
        nlohmann::json config = {{"mode", "endless"},
                                 {"status", status},
                                 {"headers", {{"Content-Type", "application/xml"}}}};
        ScriptedServer server(config);
        REQUIRE_SERVER(server);
        auto start = std::chrono::steady_clock::now();
        try {
            clientOf(server).testConnection("AK", "SK");
            EXPECT_EQ(status, 200);
        } catch (const StoreError& e) {
            EXPECT_EQ(e, StoreError::requestFailed(status));
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        // The body goes on for 30 s.
        EXPECT_LT(test::secondsSince(start), 15.0);
        EXPECT_EQ(server.requests().size(), 1u);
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
