/*
 * Pins the JSON that carries helper requests and responses, the time limits of a request and the
 * reading of a status reply. Decoding is all or nothing: one bad member gives nullopt for the
 * whole record. Encoding throws HelperEncodingError when a text isn't valid UTF-8. The command and
 * timeoutSeconds of a request give its effective time, and the reply deadline adds a margin on
 * top, so the wait for an answer outlasts the work. Most tests are tables, and a failing row
 * prints its input.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>
#include <string_view>

#include "core/helper_protocol.hpp"

namespace nimbrel {
namespace {

using Json = nlohmann::json;

TEST(HelperCommandTest, EveryCommandIsReadBackFromItsRawValueAndNothingElse) {
    std::set<std::string_view> seen;
    for (auto command : allHelperCommands) {
        SCOPED_TRACE(std::string(rawValue(command)));
        // insert() reports false in its second member when the value was already there.
        EXPECT_TRUE(seen.insert(rawValue(command)).second) << "two commands share a raw value";
        EXPECT_EQ(helperCommandFromRawValue(rawValue(command)), command);
    }
    // Wrong case, a trailing space, an unknown name and empty text are all refused, so nothing is
    // normalised before the lookup.
    for (const char* bad : {"FSKIT.STATUS", "fskit.Status", "fskit.status ", "fskit.remove", ""})
        EXPECT_EQ(helperCommandFromRawValue(bad), std::nullopt) << bad;
}

TEST(HelperRequestCodingTest, MinimalRequestHasExactlyThreeMembers) {
    HelperRequest request{"A1B2", HelperCommand::status, {}, {}, {}, {}};
    // Parsing the text first makes the comparison blind to member order and spacing. Unset path,
    // threads and timeoutSeconds must be left out, not written as null, while an empty environment
    // is still written.
    Json json = Json::parse(encodeHelperRequest(request));
    EXPECT_EQ(json, Json::parse(R"({"id":"A1B2","command":"fskit.status","environment":{}})"));
}

TEST(HelperRequestCodingTest, FullRequestRoundTrips) {
    // Every field is set, including a non-ASCII path. The timeout of -3 must come back unchanged:
    // coding doesn't apply the time limits, effectiveTimeoutSeconds does.
    HelperRequest request{"5E7C-11",
                          HelperCommand::pin,
                          {{"NB_FSKIT_MOUNT", "/Volumes/NimbrelDrive"}, {"NB_PROFILE", "live"}},
                          "/Volumes/NimbrelDrive/Projects/ä",
                          50,
                          -3};
    auto text = encodeHelperRequest(request);
    EXPECT_EQ(text.find('\n'), std::string::npos);  // compact, no pretty printing
    EXPECT_EQ(decodeHelperRequest(text), request);
}

TEST(HelperRequestCodingTest, DecodeTable) {
    HelperRequest minimal{"x", HelperCommand::status, {}, {}, {}, {}};
    // Builds an expected request by changing a copy of the minimal one, so a row names only the
    // field it is about.
    auto with = [&](auto change) {
        HelperRequest r = minimal;
        change(r);
        return std::optional<HelperRequest>(r);
    };
    // The three required members without their braces, so a row can append one more member or
    // leave the object unclosed.
    const std::string base = R"("id":"x","command":"fskit.status","environment":{})";
    struct Row {
        std::string json;
        std::optional<HelperRequest> expected;
    };
    // An optional member may be null or absent, unknown members are ignored and order is free; a
    // required member that is missing, null or of the wrong type fails the record. Numbers must be
    // written as integers: 1.5, "50" and true fail, and so does 1e3, though it equals 1000.
    // 9223372036854775807 is the largest 64-bit value and passes; one more must fail, not wrap to
    // a negative number.
    const Row rows[] = {
        {"{" + base + "}", minimal},
        {"{" + base + R"(,"path":null,"threads":null,"timeoutSeconds":null})", minimal},
        {"{" + base + R"(,"extra":[1,2]})", minimal},
        {R"({"environment":{},"command":"fskit.status","id":"x"})", minimal},
        {R"({"id":"x","command":"fskit.status","environment":{"NB_BUCKET":"b"}})",
         with([](HelperRequest& r) {
             r.environment = {{"NB_BUCKET", "b"}};
         })},
        {"{" + base + R"(,"path":"/Volumes/NimbrelDrive/a"})",
         with([](HelperRequest& r) { r.path = "/Volumes/NimbrelDrive/a"; })},
        {"{" + base + R"(,"threads":9223372036854775807})",
         with([](HelperRequest& r) { r.threads = INT64_MAX; })},
        {"{" + base + R"(,"timeoutSeconds":-9223372036854775808})",
         with([](HelperRequest& r) { r.timeoutSeconds = INT64_MIN; })},
        // Failures of the whole record.
        {R"({"id":"x","command":"FSKIT.STATUS","environment":{}})", std::nullopt},
        {R"({"id":"x","command":"fskit.reboot","environment":{}})", std::nullopt},
        {R"({"id":"x","command":"fskit.status"})", std::nullopt},
        {R"({"id":"x","command":"fskit.status","environment":null})", std::nullopt},
        {R"({"id":"x","command":"fskit.status","environment":[]})", std::nullopt},
        {R"({"id":"x","command":"fskit.status","environment":{"NB_BUCKET":1}})", std::nullopt},
        {R"({"command":"fskit.status","environment":{}})", std::nullopt},
        {R"({"id":7,"command":"fskit.status","environment":{}})", std::nullopt},
        {R"({"id":"x","command":3,"environment":{}})", std::nullopt},
        {"{" + base + R"(,"path":5})", std::nullopt},
        {"{" + base + R"(,"threads":"50"})", std::nullopt},
        {"{" + base + R"(,"threads":1.5})", std::nullopt},
        {"{" + base + R"(,"threads":true})", std::nullopt},
        {"{" + base + R"(,"threads":9223372036854775808})", std::nullopt},
        {"{" + base + R"(,"timeoutSeconds":1e3})", std::nullopt},
        {"[" + base + "]", std::nullopt},
        {"", std::nullopt},
        {"{" + base, std::nullopt},
        {"{\"id\":\"\xff\",\"command\":\"fskit.status\",\"environment\":{}}", std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(decodeHelperRequest(row.json), row.expected) << row.json;
}

TEST(HelperRequestCodingTest, TextThatIsNotUtf8CannotBeEncoded) {
    // The byte 0xff can't occur anywhere in UTF-8.
    HelperRequest badPath{
        "x", HelperCommand::check, {}, std::string("/Volumes/NimbrelDrive/\xff"), {}, {}};
    // 0xc3 opens a two-byte character, but the text ends before the second byte.
    HelperRequest badValue{"x", HelperCommand::status, {{"NB_META", "sqlite3://\xc3"}}, {}, {}, {}};
    for (const auto& request : {badPath, badValue}) {
        // Caught by hand because the message is checked too; an exception of another type escapes
        // and fails the test.
        try {
            encodeHelperRequest(request);
            ADD_FAILURE() << "encoded a request holding invalid UTF-8";
        } catch (const HelperEncodingError& e) {
            EXPECT_NE(std::string(e.what()).find("isn't valid UTF-8"), std::string::npos)
                << e.what();
        }
    }
    // These three bytes spell the surrogate U+D800, which UTF-8 forbids although the byte pattern
    // looks regular.
    EXPECT_THROW(encodeHelperResponse({0, "bad \xed\xa0\x80 surrogate"}), HelperEncodingError);
}

TEST(HelperResponseCodingTest, DecodeTable) {
    struct Row {
        std::string json;
        std::optional<HelperResponse> expected;
    };
    // output is required, while a missing or null status means there is none. A status must fit 32
    // bits: 2147483647 passes and 2147483648 fails. 4294967296 is 2^32, which would turn into 0 if
    // it were simply cut to 32 bits and so look like success. 0.0 fails because it isn't written
    // as an integer.
    const Row rows[] = {
        {R"({"status":0,"output":"ok"})", HelperResponse{0, "ok"}},
        {R"({"output":"timed out"})", HelperResponse{std::nullopt, "timed out"}},
        {R"({"status":null,"output":""})", HelperResponse{std::nullopt, ""}},
        {R"({"status":-2147483648,"output":""})", HelperResponse{INT32_MIN, ""}},
        {R"({"status":2147483647,"output":""})", HelperResponse{INT32_MAX, ""}},
        {R"({"status":64,"output":"x","more":1})", HelperResponse{64, "x"}},
        {R"({"status":0})", std::nullopt},
        {R"({"status":0,"output":null})", std::nullopt},
        {R"({"status":4294967296,"output":""})", std::nullopt},
        {R"({"status":2147483648,"output":""})", std::nullopt},
        {R"({"status":-2147483649,"output":""})", std::nullopt},
        {R"({"status":"0","output":""})", std::nullopt},
        {R"({"status":0.0,"output":""})", std::nullopt},
        {"", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& row : rows)
        EXPECT_EQ(decodeHelperResponse(row.json), row.expected) << row.json;

    HelperResponse response{std::nullopt, "line 1\nline \"2\""};
    auto text = encodeHelperResponse(response);
    // No status is sent as an absent member, which the decoder reads back as nullopt.
    EXPECT_EQ(Json::parse(text).contains("status"), false);
    EXPECT_EQ(decodeHelperResponse(text), response);
}

TEST(HelperDeadlineTest, EffectiveTimeAndReplyDeadline) {
    struct Row {
        HelperCommand command;
        std::optional<std::int64_t> timeout;
        std::int64_t effective;
        double deadline;
    };
    // Each command has a default for when no timeout is given and a cap for when too much is
    // asked; the deadline is the effective time plus 30 s. A mount without a timeout gets 120 and
    // so 150; one asking for 301 is cut to 300 and so 330. The INT64_MAX row shows that the cap
    // applies before the addition, which would otherwise overflow.
    const Row rows[] = {
        {HelperCommand::status, std::nullopt, 15, 45},
        {HelperCommand::stopDaemons, std::nullopt, 30, 60},
        {HelperCommand::pin, std::nullopt, 21600, 21630},
        {HelperCommand::check, 10000, 600, 630},
        {HelperCommand::mount, 1, 1, 31},
        {HelperCommand::mount, 2, 2, 32},
        {HelperCommand::mount, 300, 300, 330},
        {HelperCommand::mount, 301, 300, 330},
        {HelperCommand::mount, std::nullopt, 120, 150},
        {HelperCommand::unmount, std::nullopt, 60, 90},
        {HelperCommand::pids, 100000, 300, 330},
        {HelperCommand::evict, INT64_MAX, 21600, 21630},
        {HelperCommand::check, std::nullopt, 120, 150},
    };
    for (const auto& row : rows) {
        HelperRequest request{"x", row.command, {}, {}, {}, row.timeout};
        SCOPED_TRACE(std::string(rawValue(row.command)));
        EXPECT_EQ(effectiveTimeoutSeconds(request), row.effective);
        EXPECT_EQ(replyDeadlineSeconds(request), row.deadline);
    }
    // Zero or less is raised to 1 s for every command and doesn't select the default, so the
    // deadline is 1 + 30 = 31.
    for (auto command : allHelperCommands)
        for (std::int64_t t : {std::int64_t{0}, std::int64_t{-1}, INT64_MIN}) {
            HelperRequest request{"x", command, {}, {}, {}, t};
            EXPECT_EQ(replyDeadlineSeconds(request), 31) << rawValue(command) << " " << t;
        }
    HelperRequest quick{"x", HelperCommand::status, {}, {}, {}, 1};
    // The second argument takes the place of the 30 s margin: 1 + 0.5 = 1.5, which a double holds
    // exactly.
    EXPECT_EQ(replyDeadlineSeconds(quick, 0.5), 1.5);
}

TEST(HelperStatusVerdictTest, ClassifiesStatusReplies) {
    using V = HelperStatusVerdict;
    struct Row {
        std::optional<std::int32_t> status;
        const char* output;
        V verdict;
    };
    // The status is judged first, and the output decides only between the two verdicts for status
    // 2. There the phrase is searched for anywhere in the text, with case respected: "xx no
    // juicefs daemonyy" matches and "No juicefs daemon" doesn't. The same phrase with status 3, or
    // with no status, stays inconclusive.
    const Row rows[] = {
        {0, "", V::healthy},
        {1, "no juicefs daemon", V::notMounted},
        {2, "status: no juicefs daemon for /Volumes/NimbrelDrive", V::noDaemon},
        {2, "line one\nxx no juicefs daemonyy\n", V::noDaemon},
        {2, "No juicefs daemon", V::unresponsive},
        {2, "", V::unresponsive},
        {3, "no juicefs daemon", V::inconclusive},
        {-1, "", V::inconclusive},
        {64, "the helper rejected", V::inconclusive},
        {std::nullopt, "no juicefs daemon", V::inconclusive},
    };
    for (const auto& row : rows)
        EXPECT_EQ(classifyStatusReply(row.status, row.output), row.verdict)
            << (row.status ? std::to_string(*row.status) : "none") << " " << row.output;
}

}  // namespace
}  // namespace nimbrel
