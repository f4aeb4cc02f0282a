/*
 * Sends hand-made requests through routeRequest and checks the status, headers and JSON body of
 * the answer. The fixture's route() builds the request and collects the answer from the callback.
 * Behind the router sits RecordingDataSource, which replies with values set by the test and logs
 * its calls, so a test can also show that a refused request never got that far. Each fixture test
 * starts with a fresh log. The last test leaves the router aside and checks constantTimeEquals
 * alone.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pinning/panel_ipc_router.hpp"

namespace nimbrel {
namespace {

using Json = nlohmann::json;

const std::string kToken(64, 'a');

// Answers at once from fixed data and records what the routes asked for.
class RecordingDataSource final : public PanelIPCDataSource {
public:
    void status(std::function<void(PanelStatusPayload)> reply) override {
        calls.push_back("status");
        reply(statusPayload);
    }
    void pin(std::vector<std::string> paths, bool includeProxies,
             std::function<void(std::string)> reply) override {
        calls.push_back("pin");
        lastPaths = paths;
        lastIncludeProxies = includeProxies;
        reply("JOB-1");
    }
    void evict(std::vector<std::string> paths, bool includeProxies,
               std::function<void(std::string)> reply) override {
        calls.push_back("evict");
        lastPaths = paths;
        lastIncludeProxies = includeProxies;
        reply("JOB-2");
    }
    void progress(std::string jobId,
                  std::function<void(std::optional<WarmupProgress>)> reply) override {
        calls.push_back("progress " + jobId);
        // "known" is the one id that can have progress, and even that reads as unknown until the
        // test sets knownProgress.
        reply(jobId == "known" ? knownProgress : std::nullopt);
    }
    void pinned(std::function<void(std::vector<PinnedItem>)> reply) override {
        calls.push_back("pinned");
        reply(items);
    }

    PanelStatusPayload statusPayload{false, "webdav", std::nullopt, "archive"};
    std::optional<WarmupProgress> knownProgress;
    std::vector<PinnedItem> items;
    std::vector<std::string> calls;
    std::vector<std::string> lastPaths;
    // Starts empty so that a comparison with false also proves that a pin or evict call took
    // place.
    std::optional<bool> lastIncludeProxies;
};

struct Routed {
    int status = 0;
    PanelIPCHeaders headers;
    std::string body;
};

class PanelIPCRouterTest : public ::testing::Test {
protected:
    Routed route(std::string method, std::string target, std::optional<std::string> authorization,
                 std::string body = {}) {
        PanelIPCRequest request;
        request.method = std::move(method);
        auto [path, query] = splitRequestTarget(target);
        request.path = path;
        request.query = query;
        // The key is in lower case because the parser stores header names that way.
        if (authorization) request.headers["authorization"] = *authorization;
        request.body = std::move(body);
        std::optional<PanelIPCResponse> response;
        // The callback captures the local response by reference, which works only because the data
        // source replies before routeRequest returns; a source that answered later would write to
        // a variable that no longer exists.
        routeRequest(request, kToken, source, [&](PanelIPCResponse r) {
            EXPECT_FALSE(response) << "answered twice";
            response = std::move(r);
        });
        // ASSERT_TRUE cannot be used in a function that returns a value, so the failure is
        // recorded here and an empty Routed with status 0 is returned.
        EXPECT_TRUE(response) << "no answer";
        if (!response) return {};
        return {response->status, response->headers, response->body};
    }

    std::shared_ptr<RecordingDataSource> source = std::make_shared<RecordingDataSource>();
    const std::string bearer = "Bearer " + kToken;
};

TEST_F(PanelIPCRouterTest, ErrorsOfEveryRoute) {
    std::string wrongChar = kToken;
    // Differs in the last character alone, so a comparison that looked only at the start of the
    // token would be caught.
    wrongChar.back() = 'b';
    struct Row {
        const char* name;
        std::string method;
        std::string target;
        std::optional<std::string> authorization;
        std::string body;
        int status;
        std::string error;
    };
    // The token is checked before the input: /pin with the body "nonsense" and no token gives 401,
    // not 400, and /progress without token and jobId gives 401, not 404. A method and path that
    // match no route give 404 even without a token, as POST /status shows. Paths count only in
    // their exact form, so /status/ and /Status are unknown. "Bearer" is case-sensitive and takes
    // exactly one space after it.
    const Row rows[] = {
        {"pin without a token, invalid body", "POST", "/pin", std::nullopt, "nonsense", 401,
         "unauthorized"},
        {"evict without a token", "POST", "/evict", std::nullopt, R"({"paths":[]})", 401,
         "unauthorized"},
        {"progress without a token or jobId", "GET", "/progress", std::nullopt, "", 401,
         "unauthorized"},
        {"pinned without a token", "GET", "/pinned", std::nullopt, "", 401, "unauthorized"},
        {"lower-case bearer", "GET", "/pinned", "bearer " + kToken, "", 401, "unauthorized"},
        {"two spaces after Bearer", "GET", "/pinned", "Bearer  " + kToken, "", 401, "unauthorized"},
        {"nothing after Bearer", "GET", "/pinned", "Bearer ", "", 401, "unauthorized"},
        {"one wrong character", "GET", "/pinned", "Bearer " + wrongChar, "", 401, "unauthorized"},
        {"token one longer", "GET", "/pinned", "Bearer " + kToken + "a", "", 401, "unauthorized"},
        {"token one shorter", "GET", "/pinned", "Bearer " + kToken.substr(1), "", 401,
         "unauthorized"},
        {"basic credentials", "GET", "/pinned", "Basic " + kToken, "", 401, "unauthorized"},
        {"pin with an empty body", "POST", "/pin", "Bearer " + kToken, "", 400,
         "invalid request body"},
        {"pin with paths not an array", "POST", "/pin", "Bearer " + kToken, R"({"paths":"/a"})",
         400, "invalid request body"},
        {"pin with a number among the paths", "POST", "/pin", "Bearer " + kToken,
         R"({"paths":["/a",1]})", 400, "invalid request body"},
        {"pin without paths", "POST", "/evict", "Bearer " + kToken, R"({"includeProxies":true})",
         400, "invalid request body"},
        {"includeProxies not a boolean", "POST", "/pin", "Bearer " + kToken,
         R"({"paths":[],"includeProxies":"yes"})", 400, "invalid request body"},
        {"body an array", "POST", "/pin", "Bearer " + kToken, R"([{"paths":[]}])", 400,
         "invalid request body"},
        {"trailing garbage", "POST", "/pin", "Bearer " + kToken, R"({"paths":[]} x)", 400,
         "invalid request body"},
        {"pin with a NUL in a path", "POST", "/pin", "Bearer " + kToken,
         R"({"paths":["/Volumes/NimbrelDrive/\u0000zzz"]})", 400, "control character in path"},
        {"evict with a line feed in a path", "POST", "/evict", "Bearer " + kToken,
         R"({"paths":["/a","/b\nc"]})", 400, "control character in path"},
        {"progress without jobId", "GET", "/progress?job=1", "Bearer " + kToken, "", 404,
         "unknown jobId"},
        {"progress of an unknown job", "GET", "/progress?jobId=nope", "Bearer " + kToken, "", 404,
         "unknown jobId"},
        {"POST /status", "POST", "/status", std::nullopt, "", 404, "not found"},
        {"GET /pin", "GET", "/pin", "Bearer " + kToken, "", 404, "not found"},
        {"trailing slash", "GET", "/status/", std::nullopt, "", 404, "not found"},
        {"capital S", "GET", "/Status", std::nullopt, "", 404, "not found"},
        {"unknown method", "DELETE", "/pinned", "Bearer " + kToken, "", 404, "not found"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one data source, so calls left from an earlier row would spoil the count
        // below.
        source->calls.clear();
        auto routed = route(row.method, row.target, row.authorization, row.body);
        EXPECT_EQ(routed.status, row.status);
        EXPECT_EQ(routed.body, "{\"error\":\"" + row.error + "\"}");
        // operator[] adds an empty value for a missing header, so its absence shows up as a
        // mismatch.
        for (const auto& [name, value] : corsHeaders()) EXPECT_EQ(routed.headers[name], value);
        EXPECT_EQ(routed.headers["Content-Type"], "application/json; charset=utf-8");
        // Only the unknown-job case reaches the data source.
        EXPECT_EQ(source->calls.size(), row.target == "/progress?jobId=nope" ? 1u : 0u);
    }
}

TEST_F(PanelIPCRouterTest, OptionsAnswersAnyPathWithoutBody) {
    // Preflight requests from a browser carry no credentials, so the answer must not depend on a
    // token.
    for (auto authorization : {std::optional<std::string>(), std::optional(bearer)}) {
        for (const char* target : {"/", "/pin", "/anything?x=1"}) {
            auto routed = route("OPTIONS", target, authorization);
            EXPECT_EQ(routed.status, 204);
            EXPECT_EQ(routed.headers, corsHeaders());
            EXPECT_EQ(routed.body, "");
        }
    }
    EXPECT_TRUE(source->calls.empty());
}

TEST_F(PanelIPCRouterTest, StatusNeedsNoTokenAndLeavesOutAMissingMountPoint) {
    auto routed = route("GET", "/status", std::nullopt);
    EXPECT_EQ(routed.status, 200);
    // Comparing parsed JSON ignores the order of the keys but still tells a missing mountPoint
    // from one that is null.
    EXPECT_EQ(Json::parse(routed.body),
              Json::parse(R"({"mounted":false,"backend":"webdav","profile":"archive"})"));

    source->statusPayload = {true, "fskit", "/Volumes/NimbrelDrive", "live"};
    routed = route("GET", "/status", "Bearer wrong");
    EXPECT_EQ(routed.status, 200);
    // Looks at the raw text because parsing turns \/ back into a plain slash and would hide the
    // escaping.
    EXPECT_NE(routed.body.find(R"("mountPoint":"\/Volumes\/NimbrelDrive")"), std::string::npos);
    EXPECT_EQ(Json::parse(routed.body), Json::parse(R"({"mounted":true,"backend":"fskit",
        "mountPoint":"/Volumes/NimbrelDrive","profile":"live"})"));
}

TEST_F(PanelIPCRouterTest, PinAndEvictStartJobs) {
    // The unknown key x is ignored, and a missing includeProxies reaches the data source as false.
    auto routed = route("POST", "/pin", bearer,
                        R"({"paths":["/Volumes/NimbrelDrive/a","/Volumes/NimbrelDrive/b"],"x":1})");
    EXPECT_EQ(routed.status, 202);
    EXPECT_EQ(routed.body, R"({"jobId":"JOB-1"})");
    EXPECT_EQ(source->lastPaths,
              (std::vector<std::string>{"/Volumes/NimbrelDrive/a", "/Volumes/NimbrelDrive/b"}));
    EXPECT_EQ(source->lastIncludeProxies, false);

    routed = route("POST", "/evict", bearer, R"({"paths":[],"includeProxies":true})");
    EXPECT_EQ(routed.status, 202);
    EXPECT_EQ(routed.body, R"({"jobId":"JOB-2"})");
    EXPECT_TRUE(source->lastPaths.empty());
    EXPECT_EQ(source->lastIncludeProxies, true);

    // null counts like a missing key, whereas a string in the same place is refused with 400 in
    // ErrorsOfEveryRoute.
    routed = route("POST", "/pin", bearer, R"({"paths":["/p"],"includeProxies":null})");
    EXPECT_EQ(routed.status, 202);
    EXPECT_EQ(source->lastIncludeProxies, false);
    EXPECT_EQ(source->calls, (std::vector<std::string>{"pin", "evict", "pin"}));
}

TEST_F(PanelIPCRouterTest, ProgressStates) {
    struct Row {
        WarmupJobState state;
        const char* text;
    };
    // The reply has four words for five states: failed and cancelled both become "error", and the
    // failure message is not passed on.
    const Row rows[] = {
        {WarmupJobState::queued(), "queued"},   {WarmupJobState::running(), "running"},
        {WarmupJobState::done(), "done"},       {WarmupJobState::failed("/p: timed out"), "error"},
        {WarmupJobState::cancelled(), "error"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        // 2, 3 and 2^64 - 1 come back as done, total and bytes; the fifth value, 42.5, must not
        // appear in the reply. The byte count has to travel as an unsigned integer, as a double
        // would round it to 2^64.
        source->knownProgress = WarmupProgress{row.state, 2, 3, 18446744073709551615u, 42.5};
        auto routed = route("GET", "/progress?jobId=known&x", bearer);
        EXPECT_EQ(routed.status, 200);
        EXPECT_EQ(Json::parse(routed.body),
                  Json::parse(
                      std::string(R"({"done":2,"total":3,"bytes":18446744073709551615,"state":")") +
                      row.text + "\"}"));
    }
}

TEST_F(PanelIPCRouterTest, PinnedListsPathsWithWholeSecondUTC) {
    auto routed = route("GET", "/pinned", bearer);
    EXPECT_EQ(routed.status, 200);
    EXPECT_EQ(routed.body, "[]");

    // 757382400 seconds are the 8766 days from 2001-01-01 to 2025-01-01 (24 years with 6 leap
    // days), and the .999 is cut off, not rounded up. The order of the items is kept, b before a,
    // and the third value of each item stays out of the reply.
    source->items = {
        {"/Volumes/NimbrelDrive/b", dateFromReferenceSeconds(757382400.999), 10},
        {"/Volumes/NimbrelDrive/a", dateFromReferenceSeconds(0), std::nullopt},
    };
    routed = route("GET", "/pinned", bearer);
    EXPECT_EQ(routed.status, 200);
    EXPECT_EQ(routed.body,
              R"([{"path":"\/Volumes\/NimbrelDrive\/b","pinnedAt":"2025-01-01T00:00:00Z"},)"
              R"({"path":"\/Volumes\/NimbrelDrive\/a","pinnedAt":"2001-01-01T00:00:00Z"}])");
    // Before the reference date the fraction must be rounded down: -0.5 becomes -1, one second
    // before midnight. Cutting towards zero would give 2001-01-01T00:00:00Z.
    EXPECT_EQ(formatPinnedAt(dateFromReferenceSeconds(-0.5)), "2000-12-31T23:59:59Z");
}

TEST(PanelIPCTokenCheckTest, ConstantTimeEquals) {
    EXPECT_TRUE(constantTimeEquals("abc", "abc"));
    EXPECT_FALSE(constantTimeEquals("abc", "abd"));
    EXPECT_FALSE(constantTimeEquals("abc", "abcd"));
    EXPECT_FALSE(constantTimeEquals("abcd", "abc"));
    // A longer text whose extra bytes are NUL still differs.
    EXPECT_FALSE(constantTimeEquals("abc", std::string("abc\0", 4)));
    // Two empty texts do not match although they are equal, so an empty expected value can never
    // be met.
    EXPECT_FALSE(constantTimeEquals("", ""));
    EXPECT_FALSE(constantTimeEquals("", "a"));
}

}  // namespace
}  // namespace nimbrel
