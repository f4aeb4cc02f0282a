#pragma once

// Totals of one bucket of S3-compatible storage (bytes and objects, by paging through
// ListObjectsV2) and a connection test (a listing of at most one object), with the endpoint and
// bucket checks the Storage settings also apply before a test. Every request is a GET signed by
// S3SigV4Signer and sent through a CredentialedSession. Nothing is logged, retried or kept.
//
// Operations block and run off the main queue; `stop` cancels a request in flight (it then fails
// with a cancelled TransportError).

#include <cstdint>
#include <exception>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "accounts/credentialed_session.hpp"
#include "accounts/sigv4_signer.hpp"

namespace nimbrel {

class StoreError : public std::exception {
public:
    enum class Kind {
        // Any reply but 200 (a refused redirect included); status -1 for a reply that was not
        // HTTP. code() is the S3 error code of a connection test's reply when it gave one.
        requestFailed,
        // The endpoint, bucket or URL cannot be used; message() is shown to the user as is.
        invalidConfiguration,
        // A 200 reply that cannot be counted: not a bucket listing, a size that is not a
        // non-negative whole number within 64 bits, or a total beyond 64 bits. message() says
        // which, naming the object.
        invalidResponse,
    };

    static StoreError requestFailed(int status, std::string code = {});
    static StoreError invalidConfiguration(std::string message);
    static StoreError invalidResponse(std::string message);

    Kind kind() const { return kind_; }
    int status() const { return status_; }                   // requestFailed only
    const std::string& message() const { return message_; }  // the other two
    const std::string& code() const { return code_; }        // requestFailed only
    // A sentence for the user: the message, or "The storage service answered with status N."
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }
    bool operator==(const StoreError& other) const {
        return kind_ == other.kind_ && status_ == other.status_ && message_ == other.message_ &&
               code_ == other.code_;
    }

private:
    StoreError(Kind kind, int status, std::string message);
    Kind kind_;
    int status_;
    std::string message_;
    std::string code_;
    std::string description_;
};

// The Code of an S3 error reply (<Error><Code>SignatureDoesNotMatch</Code>…</Error>): empty when
// the body is not one, or the code is not 1 to 64 ASCII letters and digits.
std::string s3ErrorCode(std::string_view body);

// What a refusal means, as one line starting in lower case, by the S3 error code when it is one
// of the known ones, else by the status (401, 403, 404, 5xx); none when neither says more than
// the status itself. drive-bridge.sh says the same of the bucket it serves.
std::optional<std::string> storeRefusalText(int status, std::string_view code);

// The messages of invalidConfiguration.
namespace StoreMessages {
inline constexpr std::string_view endpointEmpty = "Endpoint is empty.";
inline constexpr std::string_view endpointNotHost =
    "Endpoint must be a host name, e.g. s3.us-east-1.amazonaws.com.";
inline constexpr std::string_view endpointCredentials =
    "Endpoint must not contain a user name or password. Save keys with Save Credentials.";
inline constexpr std::string_view endpointHasPath =
    "Endpoint is the host only — put the bucket in the Bucket field.";
inline constexpr std::string_view endpointHostCharacters =
    "Endpoint host has characters a host name can't contain.";
inline constexpr std::string_view endpointPlainHTTP =
    "Endpoint must use https (plain http is allowed only for 127.0.0.1 or localhost).";
inline constexpr std::string_view endpointScheme = "Endpoint scheme must be https.";
inline constexpr std::string_view bucketName =
    "Bucket names use only letters, digits, '.', '-' and '_'.";
inline constexpr std::string_view invalidURL = "Endpoint and bucket don't form a valid URL.";
}  // namespace StoreMessages

struct ValidatedEndpoint {
    std::string scheme;  // "https", or "http" for 127.0.0.1 and localhost
    std::string host;    // lower case, never empty
    std::optional<int> port;
    bool operator==(const ValidatedEndpoint&) const = default;
};

// The totals of a bucket. `complete` is false when the listing stopped before its end: after
// the 50-request cap, or on a page marked truncated that gave no token to go on with. The
// totals then count what was listed, a lower bound.
struct BucketUsage {
    std::int64_t totalBytes = 0;
    std::int64_t objectCount = 0;
    bool complete = true;
    int requests = 0;
    bool operator==(const BucketUsage&) const = default;
};

namespace ListingParser {

struct Page {
    std::int64_t bytes = 0;  // the sum of the sizes on the page
    std::int64_t count = 0;  // the number of "Size" elements
    bool isTruncated = false;
    std::optional<std::string> nextToken;
};

// Reads one ListObjectsV2 reply. A "Size" is a decimal integer (white space around it, a leading
// "+" and leading zeros allowed). Throws StoreError::invalidResponse when the body is not a whole
// ListBucketResult document, a size does not read as such an integer within 64 bits or is
// negative, or the page's sum overflows.
Page parse(std::string body);

}  // namespace ListingParser

struct ObjectStoreClient {
    std::string endpoint;   // a host with optional scheme and port, checked on every request
    std::string region;     // passed to the signer unchanged
    std::string bucket;     // checked on every request, not trimmed
    bool pathStyle = true;  // false: the bucket is the first label of the host
    SessionOptions session = {};
    WallClock clock = systemWallClock();

    // At most this many requests (1000 objects each) for one total.
    static constexpr int maxRequests = 50;

    // Throws StoreError or the session's TransportError.
    BucketUsage usage(const std::string& accessKey, const std::string& secretKey,
                      std::stop_token stop = {}) const;
    // One listing of at most one object; status 200 is success whatever the body says. Of a
    // refusal only the first few KiB are read, for its error code.
    static constexpr std::size_t errorBodyBytes = 16 * 1024;
    void testConnection(const std::string& accessKey, const std::string& secretKey,
                        std::stop_token stop = {}) const;

    // Trimmed, "https://" assumed without a scheme, scheme and host lower-cased; throws
    // StoreError::invalidConfiguration with the message of the first rule broken.
    static ValidatedEndpoint validatedEndpoint(std::string_view endpoint);
    // 1 to 255 characters, each an ASCII letter, digit, '.', '_' or '-', and neither "." nor
    // "..", which would name another resource once a path is normalised.
    static bool isValidBucketName(std::string_view bucket);

    // The signer of this client's requests, after the endpoint, bucket, key and region checks
    // (throws StoreError::invalidConfiguration; a key or region with a control character is
    // refused with a message that names it).
    S3SigV4Signer signerFor(const std::string& accessKey, const std::string& secretKey) const;
    // The signed request of one page: the checks again, then the path and query every request
    // has ("list-type" 2, "max-keys", and the continuation token when there is one).
    SignedRequest pageRequest(const S3SigV4Signer& signer, std::string_view maxKeys,
                              const std::optional<std::string>& continuationToken) const;
    SignedRequest pageRequest(const std::string& accessKey, const std::string& secretKey,
                              std::string_view maxKeys,
                              const std::optional<std::string>& continuationToken) const;
};

// The usage of the system's own bucket in its R2 account.
namespace R2Client {

class R2Error : public std::exception {
public:
    explicit R2Error(int status)
        : status_(status),
          description_("The R2 service answered with status " + std::to_string(status) + ".") {}
    int status() const { return status_; }
    const char* what() const noexcept override { return description_.c_str(); }
    bool operator==(const R2Error& other) const { return status_ == other.status_; }

private:
    int status_;
    std::string description_;
};

struct Target {
    // r2AccountID() + "." + r2EndpointDomain(), https.
    std::string endpoint = defaultEndpoint();
    std::string bucket = defaultBucket();
    SessionOptions session = {};
    WallClock clock = systemWallClock();

    static std::string defaultEndpoint();
    static std::string defaultBucket();
};

// Region "auto", path style. StoreError::requestFailed becomes R2Error; every other error
// passes unchanged.
BucketUsage usage(const std::string& accessKey, const std::string& secretKey,
                  std::stop_token stop = {}, const Target& target = Target{});

}  // namespace R2Client

}  // namespace nimbrel
