#include "accounts/sigv4_signer.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <mutex>
#include <stdexcept>

#include "platform/text_util.hpp"

namespace nimbrel {

WallClock systemWallClock() {
    return [] { return std::chrono::system_clock::now(); };
}

std::optional<std::string> SignedRequest::header(std::string_view name) const {
    auto lower = [](std::string_view s) {
        std::string out(s);
        for (char& c : out)
            if (isAsciiUpper(c)) c = static_cast<char>(c - 'A' + 'a');
        return out;
    };
    const std::string wanted = lower(name);
    for (const auto& [key, value] : headers)
        if (lower(key) == wanted) return value;
    return std::nullopt;
}

namespace sigv4 {

namespace {

// The digest and the MAC are looked up in the provider once per process; every hash and MAC
// after that only makes a context.
struct Crypto {
    EVP_MD* sha256 = nullptr;
    EVP_MAC* hmac = nullptr;

    Crypto() {
        sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        if (!sha256 || !hmac) throw std::runtime_error("SHA-256 or HMAC is unavailable in OpenSSL");
    }
    static const Crypto& shared() {
        static const Crypto instance;
        return instance;
    }
};

// An HMAC-SHA256 context and a SHA-256 context per thread, made once and reused: setting the
// digest of a MAC looks it up by name, so that happens only when the context is made.
class HashContexts {
public:
    HashContexts() : mac_(EVP_MAC_CTX_new(Crypto::shared().hmac)), digest_(EVP_MD_CTX_new()) {
        static char digestName[] = "SHA256";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digestName, 0),
                               OSSL_PARAM_construct_end()};
        if (!mac_ || !digest_ || EVP_MAC_CTX_set_params(mac_, params) != 1)
            throw std::runtime_error("cannot make an HMAC-SHA256 context");
    }
    ~HashContexts() {
        EVP_MAC_CTX_free(mac_);
        EVP_MD_CTX_free(digest_);
    }
    HashContexts(const HashContexts&) = delete;
    HashContexts& operator=(const HashContexts&) = delete;

    SigningKey mac(const unsigned char* key, std::size_t keyLength, std::string_view message) {
        SigningKey out{};
        std::size_t length = 0;
        if (EVP_MAC_init(mac_, key, keyLength, nullptr) != 1 ||
            EVP_MAC_update(mac_, reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()) != 1 ||
            EVP_MAC_final(mac_, out.data(), &length, out.size()) != 1 || length != out.size())
            throw std::runtime_error("HMAC-SHA256 failed");
        return out;
    }

    SigningKey sha256(std::string_view text) {
        SigningKey out{};
        unsigned int length = 0;
        if (EVP_DigestInit_ex2(digest_, Crypto::shared().sha256, nullptr) != 1 ||
            EVP_DigestUpdate(digest_, text.data(), text.size()) != 1 ||
            EVP_DigestFinal_ex(digest_, out.data(), &length) != 1 || length != out.size())
            throw std::runtime_error("SHA-256 failed");
        return out;
    }

    static HashContexts& forThisThread() {
        thread_local HashContexts contexts;
        return contexts;
    }

private:
    EVP_MAC_CTX* mac_;
    EVP_MD_CTX* digest_;
};

SigningKey hmac(const unsigned char* key, std::size_t keyLength, std::string_view message) {
    return HashContexts::forThisThread().mac(key, keyLength, message);
}

SigningKey hmac(const SigningKey& key, std::string_view message) {
    return hmac(key.data(), key.size(), message);
}

constexpr char hexDigitsUpper[] = "0123456789ABCDEF";
constexpr char hexDigitsLower[] = "0123456789abcdef";

// For each byte: whether it stays as it is in a query component.
constexpr std::array<bool, 256> unreservedTable = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c)
        table[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '_' || c == '.' || c == '~';
    return table;
}();

void appendPercentEncoded(std::string& out, std::string_view text, bool keepSlash) {
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (unreservedTable[byte] || (keepSlash && c == '/')) {
            out += c;
        } else {
            const char escaped[3] = {'%', hexDigitsUpper[byte >> 4], hexDigitsUpper[byte & 0x0f]};
            out.append(escaped, 3);
        }
    }
}

char asciiLower(char c) {
    return isAsciiUpper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}

// Trimmed, with every inner run of spaces folded to one space.
std::string foldedHeaderValue(std::string_view value) {
    std::string out;
    bool pendingSpace = false;
    for (char c : trimmed(value, " \t")) {
        if (c == ' ' || c == '\t') {
            pendingSpace = true;
            continue;
        }
        if (pendingSpace) out += ' ';
        pendingSpace = false;
        out += c;
    }
    return out;
}

}  // namespace

bool isUnreserved(char c) {
    return unreservedTable[static_cast<unsigned char>(c)];
}

std::string percentEncode(std::string_view text, bool keepSlash) {
    std::string out;
    out.reserve(text.size() + 8);
    appendPercentEncoded(out, text, keepSlash);
    return out;
}

std::string canonicalURI(std::string_view path) {
    return percentEncode(path, true);
}

std::string canonicalQuery(const std::vector<QueryItem>& items) {
    std::vector<std::pair<std::string, std::string>> pairs(items.size());
    std::size_t length = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        appendPercentEncoded(pairs[i].first, items[i].name, false);
        if (items[i].value) appendPercentEncoded(pairs[i].second, *items[i].value, false);
        length += pairs[i].first.size() + pairs[i].second.size() + 2;
    }
    // By encoded name, then encoded value: the order servers recompute, whatever order the
    // caller gave and however encoding moves a name.
    std::sort(pairs.begin(), pairs.end());
    std::string out;
    out.reserve(length);
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out += '&';
        out += name;
        out += '=';
        out += value;
    }
    return out;
}

std::string toHex(const unsigned char* bytes, std::size_t count) {
    std::string out(count * 2, '0');
    for (std::size_t i = 0; i < count; ++i) {
        out[2 * i] = hexDigitsLower[bytes[i] >> 4];
        out[2 * i + 1] = hexDigitsLower[bytes[i] & 0x0f];
    }
    return out;
}

std::string sha256Hex(std::string_view text) {
    SigningKey digest = HashContexts::forThisThread().sha256(text);
    return toHex(digest.data(), digest.size());
}

std::string amzDate(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    auto secondsSinceEpoch = floor<seconds>(when);
    auto dayStart = floor<days>(secondsSinceEpoch);
    year_month_day date{dayStart};
    hh_mm_ss time{secondsSinceEpoch - dayStart};
    char text[17];
    auto put = [&text](int at, unsigned value, int digits) {
        for (int i = digits - 1; i >= 0; --i, value /= 10)
            text[at + i] = static_cast<char>('0' + value % 10);
    };
    put(0, static_cast<unsigned>(static_cast<int>(date.year())), 4);
    put(4, static_cast<unsigned>(date.month()), 2);
    put(6, static_cast<unsigned>(date.day()), 2);
    text[8] = 'T';
    put(9, static_cast<unsigned>(time.hours().count()), 2);
    put(11, static_cast<unsigned>(time.minutes().count()), 2);
    put(13, static_cast<unsigned>(time.seconds().count()), 2);
    text[15] = 'Z';
    return std::string(text, 16);
}

std::string stringToSign(std::string_view amzDate, std::string_view credentialScope,
                         std::string_view canonicalRequest) {
    std::string out;
    out.reserve(128 + credentialScope.size());
    out += "AWS4-HMAC-SHA256\n";
    out += amzDate;
    out += '\n';
    out += credentialScope;
    out += '\n';
    out += sha256Hex(canonicalRequest);
    return out;
}

SigningKey signingKey(std::string_view secretKey, std::string_view dateStamp,
                      std::string_view region, std::string_view service) {
    std::string secret = "AWS4";
    secret += secretKey;
    SigningKey kDate =
        hmac(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), dateStamp);
    OPENSSL_cleanse(secret.data(), secret.size());
    SigningKey kRegion = hmac(kDate, region);
    SigningKey kService = hmac(kRegion, service);
    SigningKey kSigning = hmac(kService, "aws4_request");
    OPENSSL_cleanse(kDate.data(), kDate.size());
    OPENSSL_cleanse(kRegion.data(), kRegion.size());
    OPENSSL_cleanse(kService.data(), kService.size());
    return kSigning;
}

std::string signatureHex(const SigningKey& key, std::string_view stringToSign) {
    SigningKey mac = hmac(key, stringToSign);
    return toHex(mac.data(), mac.size());
}

Signature sign(const Request& request, std::string_view accessKey, const SigningKey& key,
               std::string_view amzDate, std::string_view region, std::string_view service) {
    std::vector<HeaderField> headers;
    headers.reserve(request.headers.size());
    for (const auto& [name, value] : request.headers) {
        std::string lowerName(name);
        for (char& c : lowerName) c = asciiLower(c);
        headers.emplace_back(std::move(lowerName), foldedHeaderValue(value));
    }
    std::stable_sort(headers.begin(), headers.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    Signature out;
    std::string canonicalHeaders;
    for (std::size_t i = 0; i < headers.size(); ++i) {
        // Repeated names are one header whose values are joined by commas.
        if (i > 0 && headers[i].first == headers[i - 1].first) {
            canonicalHeaders.pop_back();
            canonicalHeaders += ',';
        } else {
            if (!out.signedHeaders.empty()) out.signedHeaders += ';';
            out.signedHeaders += headers[i].first;
            canonicalHeaders += headers[i].first;
            canonicalHeaders += ':';
        }
        canonicalHeaders += headers[i].second;
        canonicalHeaders += '\n';
    }

    std::string& cr = out.canonicalRequest;
    cr.reserve(256 + canonicalHeaders.size());
    cr += request.method;
    cr += '\n';
    appendPercentEncoded(cr, request.path, true);
    cr += '\n';
    cr += canonicalQuery(request.query);
    cr += '\n';
    cr += canonicalHeaders;
    cr += '\n';
    cr += out.signedHeaders;
    cr += '\n';
    cr += request.payloadHash;

    std::string scope;
    scope.reserve(64);
    scope += amzDate.substr(0, 8);
    scope += '/';
    scope += region;
    scope += '/';
    scope += service;
    scope += "/aws4_request";

    out.stringToSign = stringToSign(amzDate, scope, cr);
    out.signature = signatureHex(key, out.stringToSign);
    out.authorization.reserve(200);
    out.authorization += "AWS4-HMAC-SHA256 Credential=";
    out.authorization += accessKey;
    out.authorization += '/';
    out.authorization += scope;
    out.authorization += ", SignedHeaders=";
    out.authorization += out.signedHeaders;
    out.authorization += ", Signature=";
    out.authorization += out.signature;
    return out;
}

}  // namespace sigv4

namespace {

bool isSchemeText(std::string_view scheme) {
    if (scheme.empty() || !isAsciiLower(scheme.front())) return false;
    for (char c : scheme)
        if (!(isAsciiLower(c) || isAsciiDigit(c) || c == '+' || c == '-' || c == '.')) return false;
    return true;
}

// Whether "scheme://host" starts a URL whose host is not empty: the host part holds only the
// characters an authority's host may hold (no user information, no path), and a port of digits.
bool formsURLWithHost(std::string_view scheme, std::string_view host) {
    if (!isSchemeText(scheme) || host.empty()) return false;
    std::string_view name = host;
    std::optional<std::string_view> port;
    if (host.front() == '[') {
        std::size_t close = host.find(']');
        if (close == std::string_view::npos || close < 2) return false;
        name = host.substr(0, close + 1);
        std::string_view rest = host.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port = rest.substr(1);
        }
        for (char c : name.substr(1, name.size() - 2)) {
            bool hex = isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            if (!(hex || c == ':' || c == '.')) return false;
        }
    } else {
        std::size_t colon = host.rfind(':');
        if (colon != std::string_view::npos) {
            name = host.substr(0, colon);
            port = host.substr(colon + 1);
        }
        if (name.empty()) return false;
        constexpr std::string_view subDelimiters = "!$&'()*+,;=%";
        for (char c : name)
            if (!sigv4::isUnreserved(c) && subDelimiters.find(c) == std::string_view::npos)
                return false;
    }
    if (port) {
        if (port->size() > 5) return false;
        for (char c : *port)
            if (!isAsciiDigit(c)) return false;
        if (!port->empty() && std::stoi(std::string(*port)) > 65535) return false;
    }
    return true;
}

}  // namespace

struct S3SigV4Signer::KeyCache {
    std::mutex mutex;
    std::string dateStamp;
    sigv4::SigningKey key{};
    ~KeyCache() { OPENSSL_cleanse(key.data(), key.size()); }
};

S3SigV4Signer::S3SigV4Signer(std::string accessKey, std::string secretKey, std::string host,
                             std::string region, std::string scheme, std::string service,
                             WallClock clock)
    : accessKey_(std::move(accessKey)),
      secretKey_(std::move(secretKey)),
      host_(std::move(host)),
      region_(std::move(region)),
      scheme_(std::move(scheme)),
      service_(std::move(service)),
      clock_(std::move(clock)),
      cache_(std::make_shared<KeyCache>()) {}

sigv4::SigningKey S3SigV4Signer::signingKeyFor(std::string_view dateStamp) const {
    {
        std::lock_guard lock(cache_->mutex);
        if (cache_->dateStamp == dateStamp) return cache_->key;
    }
    sigv4::SigningKey key = sigv4::signingKey(secretKey_, dateStamp, region_, service_);
    std::lock_guard lock(cache_->mutex);
    cache_->dateStamp = std::string(dateStamp);
    cache_->key = key;
    return key;
}

SignedRequest S3SigV4Signer::signedGETRequest(std::string_view path,
                                              const std::vector<QueryItem>& query) const {
    // One instant for both the x-amz-date header and the scope's date stamp.
    const std::string date = sigv4::amzDate(clock_());
    if (!path.starts_with('/') || !formsURLWithHost(scheme_, host_)) throw SignError::invalidURL();

    const std::string uri = sigv4::canonicalURI(path);
    const std::string canonicalQuery = sigv4::canonicalQuery(query);

    // The canonical request of this fixed header set, written directly: the three headers are
    // already in canonical order.
    std::string canonicalRequest;
    canonicalRequest.reserve(160 + uri.size() + canonicalQuery.size() + host_.size());
    canonicalRequest += "GET\n";
    canonicalRequest += uri;
    canonicalRequest += '\n';
    canonicalRequest += canonicalQuery;
    canonicalRequest += "\nhost:";
    canonicalRequest += host_;
    canonicalRequest += "\nx-amz-content-sha256:UNSIGNED-PAYLOAD\nx-amz-date:";
    canonicalRequest += date;
    canonicalRequest += "\n\nhost;x-amz-content-sha256;x-amz-date\nUNSIGNED-PAYLOAD";

    std::string scope;
    scope.reserve(32 + region_.size() + service_.size());
    scope.append(date, 0, 8);
    scope += '/';
    scope += region_;
    scope += '/';
    scope += service_;
    scope += "/aws4_request";

    sigv4::SigningKey key = signingKeyFor(std::string_view(date).substr(0, 8));
    const std::string signature =
        sigv4::signatureHex(key, sigv4::stringToSign(date, scope, canonicalRequest));
    OPENSSL_cleanse(key.data(), key.size());

    std::string authorization;
    authorization.reserve(120 + accessKey_.size() + scope.size());
    authorization += "AWS4-HMAC-SHA256 Credential=";
    authorization += accessKey_;
    authorization += '/';
    authorization += scope;
    authorization += ", SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature=";
    authorization += signature;

    SignedRequest out;
    out.url.reserve(scheme_.size() + host_.size() + uri.size() + canonicalQuery.size() + 4);
    out.url += scheme_;
    out.url += "://";
    out.url += host_;
    out.url += uri;
    if (!canonicalQuery.empty()) {
        out.url += '?';
        out.url += canonicalQuery;
    }
    out.headers = {{"Host", host_},
                   {"x-amz-content-sha256", std::string(sigv4::unsignedPayload)},
                   {"x-amz-date", date},
                   {"Authorization", std::move(authorization)}};
    return out;
}

}  // namespace nimbrel
