// The analytics client against a scripted HTTPS server whose certificate comes from a CA of the
// test's own.

#include <gtest/gtest.h>

#include "accounts/analytics_client.hpp"
#include "tests/accounts/integration/accounts_fixtures.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono;
namespace Analytics = CloudflareAnalyticsClient;
using test::ScriptedServer;

class AnalyticsTLS : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ca.ready()) GTEST_SKIP() << "no openssl command to make a test CA";
        if (!test::findProgram("python3")) GTEST_SKIP() << "no python3 for the scripted server";
    }

    // A server that answers every request with `status` and `body` over TLS.
    std::unique_ptr<ScriptedServer> serve(int status, const std::string& body) {
        auto config = ScriptedServer::fixed(status, body, {{"Content-Type", "application/json"}});
        config["tls"] = {{"cert", ca.certFile()}, {"key", ca.keyFile()}};
        auto server = std::make_unique<ScriptedServer>(config);
        EXPECT_TRUE(server->ready());
        return server;
    }
    Analytics::Target target(const ScriptedServer& server) {
        Analytics::Target t;
        t.host = "localhost:" + std::to_string(server.port());
        t.session.caBundle = ca.caFile();
        t.clock = [this] { return now; };
        return t;
    }

    test::TestCA ca;
    // 23:30 on 30 November in UTC−8 is already December in UTC.
    system_clock::time_point now = sys_days(2026y / December / 1) + hours(7) + minutes(30);
};

std::string answer(const std::string& groups, const std::string& extra = "") {
    return R"({"data":{"viewer":{"accounts":[{"r2OperationsAdaptiveGroups":)" + groups + "}]}}" +
           extra + "}";
}

std::string group(const std::string& action, const std::string& requests) {
    return R"({"dimensions":{"actionType":")" + action + R"("},"sum":{"requests":)" + requests +
           "}}";
}

TEST_F(AnalyticsTLS, SumsTheMonthsActionsPerClass) {
    const std::string groups = "[" + group("PutObject", "10") + "," + group("PutObject", "5") +
                               "," + group("ListObjectsV2", "2") + "," + group("GetObject", "7") +
                               "," + group("HeadObject", "3") + "," + group("DeleteObject", "100") +
                               "," + group("getobject", "9") + "," + group("GetObject", "1.5") +
                               "," + group("GetObject", "\"4\"") +
                               R"(,{"dimensions":{"actionType":"GetObject"}})" +
                               R"(,{"dimensions":{},"sum":{"requests":1}}])";
    auto server = serve(200, answer(groups, R"(,"errors":[])"));
    ASSERT_TRUE(server->ready());
    {
        // The machine's own zone plays no part in the month's start.
        test::ScopedEnv tz("TZ", "America/Los_Angeles");
        tzset();
        EXPECT_EQ(Analytics::operationCounts("test-token", {}, target(*server)),
                  (Analytics::OperationCounts{17, 10}));
    }
    tzset();

    auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "POST");
    EXPECT_EQ(requests[0]["path"], "/client/v4/graphql");
    EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer test-token");
    EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
    auto body = nlohmann::json::parse(requests[0]["body"].get<std::string>());
    EXPECT_EQ(body["query"], Analytics::queryText());
    EXPECT_EQ(body["variables"],
              nlohmann::json({{"accountTag", Analytics::Target::defaultAccountTag()},
                              {"bucket", Analytics::Target::defaultBucket()},
                              {"since", "2026-12-01T00:00:00Z"},
                              {"until", "2026-12-01T07:30:00Z"}}));
}

TEST_F(AnalyticsTLS, AnswersWithoutCounts) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::optional<Analytics::OperationCounts> counts;  // none: malformedResponse
    };
    const std::vector<Case> cases = {
        {"no groups", 200, answer("[]"), Analytics::OperationCounts{0, 0}},
        {"only unknown actions", 200, answer("[" + group("Foo", "3") + "]"),
         Analytics::OperationCounts{0, 0}},
        {"no accounts", 200, R"({"data":{"viewer":{"accounts":[]}}})", std::nullopt},
        {"data null", 200, R"({"data":null,"errors":[{"message":"bad"}]})", std::nullopt},
        {"errors beside data", 200,
         answer("[" + group("GetObject", "3") + "]", R"(,"errors":[{"message":"partial"}])"),
         std::nullopt},
        {"groups not an array", 200, answer("{}"), std::nullopt},
        {"root an array", 200, "[]", std::nullopt},
        // A count below zero is no count, and is not summed into a smaller figure.
        {"negative count", 200,
         answer("[" + group("PutObject", "5") + "," + group("PutObject", "-1000") + "]"),
         std::nullopt},
        {"negative count of an uncounted action", 200,
         answer("[" + group("DeleteObject", "-1") + "]"), std::nullopt},
        {"count beyond 64 bits", 200,
         answer("[" + group("GetObject", "18446744073709551615") + "]"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = serve(c.status, c.body);
        ASSERT_TRUE(server->ready());
        if (c.counts) {
            EXPECT_EQ(Analytics::operationCounts("t", {}, target(*server)), *c.counts);
        } else {
            EXPECT_THROW(
                {
                    try {
                        Analytics::operationCounts("t", {}, target(*server));
                    } catch (const Analytics::AnalyticsError& e) {
                        EXPECT_EQ(e, Analytics::AnalyticsError::malformedResponse());
                        throw;
                    }
                },
                Analytics::AnalyticsError);
        }
    }
}

TEST_F(AnalyticsTLS, FailuresPassThrough) {
    auto unauthorized = serve(401, R"({"errors":[{"message":"bad token"}]})");
    ASSERT_TRUE(unauthorized->ready());
    try {
        Analytics::operationCounts("t", {}, target(*unauthorized));
        ADD_FAILURE() << "a 401 gave counts";
    } catch (const Analytics::AnalyticsError& e) {
        EXPECT_EQ(e, Analytics::AnalyticsError::requestFailed(401));
    }

    auto redirect = serve(302, "");
    EXPECT_THROW(Analytics::operationCounts("t", {}, target(*redirect)), Analytics::AnalyticsError);

    // A token holding a line break would add a header of its own: it is never sent.
    auto answering = serve(200, answer("[]"));
    for (const std::string& token :
         std::vector<std::string>{"t\r\nX-Injected: 1", "t\n", std::string("t\0", 2), "\tt"}) {
        try {
            Analytics::operationCounts(token, {}, target(*answering));
            ADD_FAILURE() << "sent";
        } catch (const Analytics::AnalyticsError& e) {
            EXPECT_EQ(e, Analytics::AnalyticsError::invalidToken());
            EXPECT_STREQ(e.what(),
                         "The analytics token contains a line break or another control character.");
        }
    }
    EXPECT_TRUE(answering->requests().empty());

    auto notJSON = serve(200, "<html>maintenance</html>");
    EXPECT_THROW(Analytics::operationCounts("t", {}, target(*notJSON)),
                 nlohmann::json::parse_error);

    // Without the test CA the certificate is not trusted: the transport refuses, the token is
    // never sent.
    auto untrusted = serve(200, answer("[]"));
    auto t = target(*untrusted);
    t.session.caBundle.reset();
    EXPECT_THROW(Analytics::operationCounts("t", {}, t), TransportError);
    EXPECT_TRUE(untrusted->requests().empty());
}

}  // namespace
}  // namespace nimbrel
