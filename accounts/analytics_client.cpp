/*
 * Turns one POST into two totals. operationCounts() checks the token, has requestBody() build the
 * query and its variables from the Target, sends it, and walks the reply through the member
 * helpers down to the groups it sums. A broken outer structure throws, whereas a group that lacks
 * its fields is passed over. The action sets and the query text are built once and stay constant,
 * so calls share no changing state here.
 */
#include "accounts/analytics_client.hpp"

#include <nlohmann/json.hpp>

#include "core/app_config.hpp"

namespace nimbrel::CloudflareAnalyticsClient {

// The text is built here because what() is noexcept and just hands out a pointer to it. The status
// enters the text only for requestFailed; the other kinds are made with 0.
AnalyticsError::AnalyticsError(Kind kind, int status) : kind_(kind), status_(status) {
    switch (kind_) {
        case Kind::requestFailed:
            description_ =
                "The analytics service answered with status " + std::to_string(status) + ".";
            break;
        case Kind::malformedResponse:
            description_ = "The analytics service's answer lacks the expected structure.";
            break;
        case Kind::invalidToken:
            description_ = controlCharacterMessage("analytics token");
            break;
    }
}

std::string Target::defaultHost() {
    return analyticsAPIHost();
}

std::string Target::defaultAccountTag() {
    return r2AccountID();
}

std::string Target::defaultBucket() {
    return defaultBucketName;
}

// Built on the first call and shared afterwards; the language makes that first initialisation
// thread-safe. Names match exactly, case included. An action in neither set, such as DeleteObject,
// adds to no total.
const std::set<std::string, std::less<>>& classAActions() {
    static const std::set<std::string, std::less<>> actions = {"PutObject",
                                                               "CopyObject",
                                                               "ListObjects",
                                                               "ListObjectsV2",
                                                               "ListMultipartUploads",
                                                               "ListParts",
                                                               "CreateMultipartUpload",
                                                               "CompleteMultipartUpload",
                                                               "UploadPart",
                                                               "UploadPartCopy",
                                                               "PutBucketEncryption",
                                                               "PutBucketCors",
                                                               "LifecycleStorageTiering"};
    return actions;
}

const std::set<std::string, std::less<>>& classBActions() {
    static const std::set<std::string, std::less<>> actions = {
        "GetObject", "HeadObject", "GetBucketEncryption", "GetBucketLocation", "GetBucketCors"};
    return actions;
}

// The $ names must match the variables in requestBody(), and the fields asked for are the ones
// operationCounts() looks up, so a change here needs one there.
const std::string& queryText() {
    static const std::string text =
        "query MonthToDateR2Ops($accountTag: String!, $bucket: String!, $since: Time!, $until: "
        "Time!) {\n"
        "  viewer {\n"
        "    accounts(filter: { accountTag: $accountTag }) {\n"
        "      r2OperationsAdaptiveGroups(\n"
        "        limit: 1000\n"
        "        filter: { datetime_geq: $since, datetime_leq: $until, bucketName: $bucket }\n"
        "      ) {\n"
        "        dimensions { actionType }\n"
        "        sum { requests }\n"
        "      }\n"
        "    }\n"
        "  }\n"
        "}";
    return text;
}

std::string isoTimestamp(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    // floor rounds towards the past even before 1970, so the time of day below is never negative.
    // For example, 07:08:09.9 UTC on 5 March 2026 becomes "2026-03-05T07:08:09Z".
    auto secondsSinceEpoch = floor<seconds>(when);
    auto dayStart = floor<days>(secondsSinceEpoch);
    year_month_day date{dayStart};
    hh_mm_ss time{secondsSinceEpoch - dayStart};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

std::string monthStartTimestamp(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    year_month_day date{floor<days>(now)};
    // A sys_days value is midnight UTC, so any hour of 17 February 2027 in UTC gives
    // "2027-02-01T00:00:00Z".
    return isoTimestamp(sys_days(date.year() / date.month() / day(1)));
}

std::string requestBody(const Target& target, std::chrono::system_clock::time_point now) {
    // nlohmann::json reads a list of pairs that each start with a string as an object, so these
    // braces give nested objects. Both time bounds come from the same now, so they cannot fall in
    // different months.
    nlohmann::json body = {{"query", queryText()},
                           {"variables",
                            {{"accountTag", target.accountTag},
                             {"bucket", target.bucket},
                             {"since", monthStartTimestamp(now)},
                             {"until", isoTimestamp(now)}}}};
    return body.dump();
}

namespace {

// The result refers into the parsed document and is valid only while that lives. find() on a value
// that is not an object returns end(), so that case throws too.
const nlohmann::json& member(const nlohmann::json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end()) throw AnalyticsError::malformedResponse();
    return *it;
}

const nlohmann::json& objectMember(const nlohmann::json& object, const char* name) {
    const auto& value = member(object, name);
    if (!value.is_object()) throw AnalyticsError::malformedResponse();
    return value;
}

const nlohmann::json& arrayOfObjectsMember(const nlohmann::json& object, const char* name) {
    const auto& value = member(object, name);
    if (!value.is_array()) throw AnalyticsError::malformedResponse();
    for (const auto& element : value)
        if (!element.is_object()) throw AnalyticsError::malformedResponse();
    return value;
}

void addTo(std::int64_t& total, std::int64_t requests) {
    // The built-in stores a wrapped sum on overflow, so the total is unusable after the throw;
    // operationCounts() lets the exception out and returns no counts.
    if (__builtin_add_overflow(total, requests, &total)) throw AnalyticsError::malformedResponse();
}

}  // namespace

OperationCounts operationCounts(const std::string& token, std::stop_token stop,
                                const Target& target) {
    // The token goes into the Authorization line as it is.
    if (containsControlCharacter(token)) throw AnalyticsError::invalidToken();
    HttpRequest request;
    request.method = "POST";
    request.url = "https://" + target.host + "/client/v4/graphql";
    request.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    request.body = requestBody(target, target.clock());

    CredentialedSession session(target.session);
    HttpResponse response = session.send(request, stop);
    // Checked before parsing, so an error page that is not JSON is reported by its status and not
    // as a parse_error.
    if (response.status != 200) throw AnalyticsError::requestFailed(response.status);

    nlohmann::json root = nlohmann::json::parse(response.body);
    if (!root.is_object()) throw AnalyticsError::malformedResponse();
    // GraphQL reports failures beside (possibly partial) data; partial counts are not shown as
    // real ones.
    if (auto errors = root.find("errors");
        errors != root.end() && errors->is_array() && !errors->empty())
        throw AnalyticsError::malformedResponse();
    const auto& accounts =
        arrayOfObjectsMember(objectMember(objectMember(root, "data"), "viewer"), "accounts");
    // front() on an empty array is undefined. An empty list of groups, by contrast, is accepted
    // and gives 0 for both classes.
    if (accounts.empty()) throw AnalyticsError::malformedResponse();
    const auto& groups = arrayOfObjectsMember(accounts.front(), "r2OperationsAdaptiveGroups");

    OperationCounts counts;
    for (const auto& group : groups) {
        auto dimensions = group.find("dimensions");
        auto sum = group.find("sum");
        if (dimensions == group.end() || !dimensions->is_object() || sum == group.end() ||
            !sum->is_object())
            continue;
        auto actionType = dimensions->find("actionType");
        auto requests = sum->find("requests");
        // is_number_integer() holds for signed and unsigned integers; a value such as 12.0 is a
        // float to the parser, and its group is skipped.
        if (actionType == dimensions->end() || !actionType->is_string() || requests == sum->end() ||
            !requests->is_number_integer())
            continue;
        std::int64_t n = 0;
        // The parser stores integers from 0 up as unsigned and negative ones as signed. The range
        // test has to come before the cast: 9223372036854775808, one above INT64_MAX, would not
        // fit and throws.
        if (requests->is_number_unsigned()) {
            auto u = requests->get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(INT64_MAX))
                throw AnalyticsError::malformedResponse();
            n = static_cast<std::int64_t>(u);
        } else {
            n = requests->get<std::int64_t>();
            // A count below zero is no count; summing it would show a wrong figure as a real one.
            if (n < 0) throw AnalyticsError::malformedResponse();
        }
        const auto& name = actionType->get_ref<const std::string&>();
        if (classAActions().contains(name))
            addTo(counts.classA, n);
        else if (classBActions().contains(name))
            addTo(counts.classB, n);
    }
    return counts;
}

}  // namespace nimbrel::CloudflareAnalyticsClient
