#pragma once

// Month-to-date request counts of the system's R2 bucket from Cloudflare's GraphQL analytics
// API, split into class A and class B operations as R2 prices them. The token is sent only in
// the Authorization header of the one request, through a CredentialedSession; nothing is logged,
// stored or retried.

#include <chrono>
#include <cstdint>
#include <exception>
#include <set>
#include <stop_token>
#include <string>

#include "accounts/credentialed_session.hpp"
#include "accounts/sigv4_signer.hpp"

namespace nimbrel::CloudflareAnalyticsClient {

class AnalyticsError : public std::exception {
public:
    enum class Kind {
        // Any reply but 200 (a refused redirect included); -1 when the reply was not HTTP.
        requestFailed,
        // The reply lacks the expected structure, reports errors, or gives a count that is
        // negative or beyond 64 bits.
        malformedResponse,
        // The token cannot go into a header (it holds a control character); nothing was sent.
        invalidToken,
    };
    static AnalyticsError requestFailed(int status) {
        return AnalyticsError(Kind::requestFailed, status);
    }
    static AnalyticsError malformedResponse() { return AnalyticsError(Kind::malformedResponse, 0); }
    static AnalyticsError invalidToken() { return AnalyticsError(Kind::invalidToken, 0); }

    Kind kind() const { return kind_; }
    int status() const { return status_; }
    const char* what() const noexcept override { return description_.c_str(); }
    bool operator==(const AnalyticsError& other) const {
        return kind_ == other.kind_ && status_ == other.status_;
    }

private:
    AnalyticsError(Kind kind, int status);
    Kind kind_;
    int status_;
    std::string description_;
};

struct OperationCounts {
    std::int64_t classA = 0;
    std::int64_t classB = 0;
    bool operator==(const OperationCounts&) const = default;
};

// Where the request goes and what it asks about; the defaults are the product's.
struct Target {
    std::string host = defaultHost();  // the API host, optionally with ":port"; always https
    std::string accountTag = defaultAccountTag();
    std::string bucket = defaultBucket();
    SessionOptions session = {};
    WallClock clock = systemWallClock();

    static std::string defaultHost();
    static std::string defaultAccountTag();
    static std::string defaultBucket();
};

// The 13 class A and 5 class B action types; any other action is not counted.
const std::set<std::string, std::less<>>& classAActions();
const std::set<std::string, std::less<>>& classBActions();

// The GraphQL query, 13 lines, 384 characters.
const std::string& queryText();

// The first instant of `now`'s calendar month in UTC, e.g. "2026-12-01T00:00:00Z", whatever
// the machine's time zone.
std::string monthStartTimestamp(std::chrono::system_clock::time_point now);
// `when` in the same form, to the whole second.
std::string isoTimestamp(std::chrono::system_clock::time_point when);

// The request body for the month so far: {"query": ..., "variables": {accountTag, bucket,
// since, until}}.
std::string requestBody(const Target& target, std::chrono::system_clock::time_point now);

// Sums the month's requests per class. Throws AnalyticsError, the session's TransportError, or
// nlohmann::json's parse_error for a body that is not JSON. A token with a control character is
// refused before anything is sent (invalidToken).
OperationCounts operationCounts(const std::string& token, std::stop_token stop = {},
                                const Target& target = Target{});

}  // namespace nimbrel::CloudflareAnalyticsClient
