#pragma once

// AWS Signature Version 4 for the object-store client's GET requests, on a general signing core
// (method, path, query, headers, payload hash) that also checks AWS's published examples.
//
// SHA-256 comes from OpenSSL; HMAC-SHA256 is built on it so a key's padded blocks are hashed once.
// Nothing here logs; the secret key and the keys derived from it never leave this file's objects.

#include <array>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbrel {

// Wall-clock time for signatures and month boundaries; tests inject a fixed instant.
using WallClock = std::function<std::chrono::system_clock::time_point()>;
WallClock systemWallClock();

// One query parameter as the caller means it, before encoding. An absent value is written as
// the name followed by "=".
struct QueryItem {
    std::string name;
    std::optional<std::string> value;
};

// A header of a request to sign: the name in any case, the value as sent.
using HeaderField = std::pair<std::string, std::string>;

namespace sigv4 {

// "GET", the payload hash every request of ours declares, and the signed header list of
// S3SigV4Signer's requests.
inline constexpr std::string_view unsignedPayload = "UNSIGNED-PAYLOAD";
inline constexpr std::string_view s3SignedHeaders = "host;x-amz-content-sha256;x-amz-date";

// The characters RFC 3986 leaves unencoded: letters, digits, "-", "_", ".", "~".
bool isUnreserved(char c);
// Every byte outside the unreserved set as %XX with upper-case digits; "/" stays when
// `keepSlash`.
std::string percentEncode(std::string_view text, bool keepSlash);

// The path with every byte except the unreserved ones and "/" percent-encoded.
std::string canonicalURI(std::string_view path);
// The items encoded, sorted by encoded name, then by encoded value, and joined with "&"; the
// empty text for no items.
std::string canonicalQuery(const std::vector<QueryItem>& items);
// 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view text);
// "yyyyMMddTHHmmssZ" in UTC, e.g. "20261215T052103Z".
std::string amzDate(std::chrono::system_clock::time_point when);
// The four lines "AWS4-HMAC-SHA256", the amz date, the scope and the canonical request's hash.
std::string stringToSign(std::string_view amzDate, std::string_view credentialScope,
                         std::string_view canonicalRequest);

using SigningKey = std::array<unsigned char, 32>;
// kSigning of the HMAC chain "AWS4" + secret → date stamp → region → service → "aws4_request".
SigningKey signingKey(std::string_view secretKey, std::string_view dateStamp,
                      std::string_view region, std::string_view service);
std::string signatureHex(const SigningKey& key, std::string_view stringToSign);
std::string toHex(const unsigned char* bytes, std::size_t count);

// A request to sign, in general form.
struct Request {
    std::string method;
    std::string path;  // not yet encoded
    std::vector<QueryItem> query;
    // Every header to sign, x-amz-date included. Names are lower-cased, values trimmed and inner
    // runs of spaces folded to one, then sorted by name.
    std::vector<HeaderField> headers;
    std::string payloadHash;
};

struct Signature {
    std::string canonicalRequest;
    std::string signedHeaders;
    std::string stringToSign;
    std::string signature;      // 64 lower-case hex digits
    std::string authorization;  // the Authorization header's value
};

// Signs `request` at `amzDate` (its first 8 characters are the date stamp) with an already
// derived key.
Signature sign(const Request& request, std::string_view accessKey, const SigningKey& key,
               std::string_view amzDate, std::string_view region, std::string_view service);

}  // namespace sigv4

// The one error of signing: the endpoint, bucket and path don't form a URL with a host.
class SignError : public std::exception {
public:
    enum class Kind { invalidURL };
    static SignError invalidURL() { return SignError(Kind::invalidURL); }
    Kind kind() const { return kind_; }
    const char* what() const noexcept override { return "invalid URL"; }
    bool operator==(const SignError& other) const { return kind_ == other.kind_; }

private:
    explicit SignError(Kind kind) : kind_(kind) {}
    Kind kind_;
};

// A signed request ready to send: method GET, no body.
struct SignedRequest {
    std::string method = "GET";
    std::string url;
    // In this order: Host, x-amz-content-sha256, x-amz-date, Authorization.
    std::vector<HeaderField> headers;
    std::chrono::seconds timeout{60};

    // The value of the first header of that name (case-insensitive), or none.
    std::optional<std::string> header(std::string_view name) const;
};

// Signs GET requests to one host of an S3-compatible store. Copies share the cache of derived
// keys; a signer may be used from any thread.
class S3SigV4Signer {
public:
    // `host` is the Host header exactly as sent (lower case, with ":port" when the endpoint
    // names one); `scheme` is "https", or "http" for a loopback endpoint.
    S3SigV4Signer(std::string accessKey, std::string secretKey, std::string host,
                  std::string region, std::string scheme, std::string service = "s3",
                  WallClock clock = systemWallClock());

    const std::string& accessKey() const { return accessKey_; }
    const std::string& host() const { return host_; }
    const std::string& region() const { return region_; }
    const std::string& scheme() const { return scheme_; }
    const std::string& service() const { return service_; }

    // A GET of `path` (starts with "/", not yet encoded) with `query` in any order; the URL
    // carries exactly the encoded, sorted query that was signed. Reads the clock once. Throws
    // SignError::invalidURL when scheme, host and path don't form a URL with a host.
    SignedRequest signedGETRequest(std::string_view path,
                                   const std::vector<QueryItem>& query) const;

private:
    struct KeyCache;
    // The signature of a string to sign, with the key of the date stamp inside it.
    sigv4::SigningKey macOfStringToSign(std::string_view stringToSign) const;

    std::string accessKey_;
    std::string secretKey_;
    std::string host_;
    std::string region_;
    std::string scheme_;
    std::string service_;
    WallClock clock_;
    bool formsURL_;
    std::shared_ptr<KeyCache> cache_;
};

}  // namespace nimbrel
