#include "accounts/analytics_client.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/test_support.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono;
namespace Analytics = CloudflareAnalyticsClient;

TEST(AnalyticsQuery, TextAndActionSets) {
    const std::string& q = Analytics::queryText();
    EXPECT_EQ(q.size(), 384u);
    EXPECT_EQ(std::count(q.begin(), q.end(), '\n'), 12);
    EXPECT_TRUE(
        q.starts_with("query MonthToDateR2Ops($accountTag: String!, $bucket: String!, "
                      "$since: Time!, $until: Time!) {\n  viewer {\n"));
    EXPECT_NE(q.find("\n        filter: { datetime_geq: $since, datetime_leq: $until, bucketName: "
                     "$bucket }\n      ) {\n"),
              std::string::npos);
    EXPECT_TRUE(q.ends_with("\n    }\n  }\n}"));
    EXPECT_EQ(Analytics::classAActions().size(), 13u);
    EXPECT_EQ(Analytics::classBActions().size(), 5u);
    EXPECT_TRUE(Analytics::classAActions().contains("LifecycleStorageTiering"));
    EXPECT_TRUE(Analytics::classBActions().contains("GetBucketCors"));
}

TEST(AnalyticsQuery, MonthStartInUTC) {
    struct Case {
        system_clock::time_point now;
        const char* since;
        const char* until;
    };
    const std::vector<Case> cases = {
        {sys_days(2026y / December / 1), "2026-12-01T00:00:00Z", "2026-12-01T00:00:00Z"},
        {sys_days(2026y / December / 15) + hours(5) + minutes(21) + milliseconds(3999),
         "2026-12-01T00:00:00Z", "2026-12-15T05:21:03Z"},
        // 23:30 on 31 December in UTC−8: already January in UTC.
        {sys_days(2027y / January / 1) + hours(7) + minutes(30), "2027-01-01T00:00:00Z",
         "2027-01-01T07:30:00Z"},
        {sys_days(2028y / February / 29) + hours(23) + minutes(59) + seconds(59),
         "2028-02-01T00:00:00Z", "2028-02-29T23:59:59Z"},
    };
    test::ScopedEnv tz("TZ", "America/Los_Angeles");
    tzset();
    for (const auto& c : cases) {
        EXPECT_EQ(Analytics::monthStartTimestamp(c.now), c.since);
        EXPECT_EQ(Analytics::isoTimestamp(c.now), c.until);
        Analytics::Target target;
        auto body = nlohmann::json::parse(Analytics::requestBody(target, c.now));
        EXPECT_EQ(body["variables"]["since"], c.since);
        EXPECT_EQ(body["variables"]["until"], c.until);
        EXPECT_EQ(body["query"], Analytics::queryText());
    }
}

}  // namespace
}  // namespace nimbrel
