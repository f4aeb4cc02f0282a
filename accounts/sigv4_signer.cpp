#include "accounts/sigv4_signer.hpp"

// SHA256_Init and its kin are deprecated in OpenSSL 3 in favour of EVP; HmacKey below says why
// they are used here.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstring>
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

SigningKey sha256(const void* data, std::size_t size) {
    SigningKey out{};
    SHA256_CTX state;
    SHA256_Init(&state);
    SHA256_Update(&state, data, size);
    SHA256_Final(out.data(), &state);
    return out;
}

SigningKey sha256(std::string_view text) {
    return sha256(text.data(), text.size());
}

// HMAC-SHA256 with one key: the hash states after the inner and the outer padded key block are
// made once, and every message starts from copies of them. This is why SHA-256 runs through
// OpenSSL's plain block interface rather than EVP: it saves two of the few blocks a signature
// hashes, and EVP could only keep such states by copying whole contexts through its provider
// layer, which costs more than the hashing.
class HmacKey {
public:
    HmacKey(const unsigned char* key, std::size_t length) {
        std::array<unsigned char, 64> block{};
        if (length > block.size()) {
            SigningKey digest = sha256(key, length);
            std::copy(digest.begin(), digest.end(), block.begin());
            OPENSSL_cleanse(digest.data(), digest.size());
        } else {
            std::copy(key, key + length, block.begin());
        }
        std::array<unsigned char, 64> pad;
        for (std::size_t i = 0; i < pad.size(); ++i) pad[i] = block[i] ^ 0x36;
        SHA256_Init(&inner_);
        SHA256_Update(&inner_, pad.data(), pad.size());
        for (std::size_t i = 0; i < pad.size(); ++i) pad[i] = block[i] ^ 0x5c;
        SHA256_Init(&outer_);
        SHA256_Update(&outer_, pad.data(), pad.size());
        OPENSSL_cleanse(block.data(), block.size());
        OPENSSL_cleanse(pad.data(), pad.size());
    }
    HmacKey(const HmacKey&) = default;
    HmacKey& operator=(const HmacKey&) = default;
    ~HmacKey() {
        OPENSSL_cleanse(&inner_, sizeof inner_);
        OPENSSL_cleanse(&outer_, sizeof outer_);
    }

    SigningKey mac(std::string_view message) const {
        SHA256_CTX states[2] = {inner_, outer_};
        SigningKey out = finish(states[0], states[1], message);
        OPENSSL_cleanse(states, sizeof states);
        return out;
    }

    // The inner hash state after `prefix`, to finish several messages that start with it.
    SHA256_CTX innerAfter(std::string_view prefix) const {
        SHA256_CTX state = inner_;
        SHA256_Update(&state, prefix.data(), prefix.size());
        return state;
    }

    // The MAC of a message whose start is already in `inner` and that goes on with `rest`;
    // `outer` is the key's outer state. Both states are used up; the caller wipes them.
    static SigningKey finish(SHA256_CTX& inner, SHA256_CTX& outer, std::string_view rest) {
        SigningKey digest{};
        SHA256_Update(&inner, rest.data(), rest.size());
        SHA256_Final(digest.data(), &inner);
        SHA256_Update(&outer, digest.data(), digest.size());
        SHA256_Final(digest.data(), &outer);
        return digest;
    }

    const SHA256_CTX& outerState() const { return outer_; }

private:
    SHA256_CTX inner_;
    SHA256_CTX outer_;
};

SigningKey hmac(const unsigned char* key, std::size_t keyLength, std::string_view message) {
    return HmacKey(key, keyLength).mac(message);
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

// Writers into a buffer the caller has made large enough; each returns the end of what it wrote.
char* put(char* p, std::string_view text) {
    std::memcpy(p, text.data(), text.size());
    return p + text.size();
}

// At most three bytes per byte of `text`.
char* putPercentEncoded(char* p, std::string_view text, bool keepSlash) {
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (unreservedTable[byte] || (keepSlash && byte == '/')) {
            *p++ = c;
        } else {
            p[0] = '%';
            p[1] = hexDigitsUpper[byte >> 4];
            p[2] = hexDigitsUpper[byte & 0x0f];
            p += 3;
        }
    }
    return p;
}

char* putHex(char* p, const unsigned char* bytes, std::size_t count) {
    // Two digits per byte from a table of all 256 pairs.
    static constexpr auto pairs = [] {
        std::array<char, 512> table{};
        for (int b = 0; b < 256; ++b) {
            table[2 * b] = hexDigitsLower[b >> 4];
            table[2 * b + 1] = hexDigitsLower[b & 0x0f];
        }
        return table;
    }();
    for (std::size_t i = 0; i < count; ++i) std::memcpy(p + 2 * i, &pairs[2 * bytes[i]], 2);
    return p + 2 * count;
}

// Appends through a writer given room for `bound` bytes.
template <typename Write>
void appendWith(std::string& out, std::size_t bound, Write write) {
    const std::size_t at = out.size();
    out.resize(at + bound);
    char* end = write(out.data() + at);
    out.resize(std::size_t(end - out.data()));
}

void appendPercentEncoded(std::string& out, std::string_view text, bool keepSlash) {
    appendWith(out, 3 * text.size(),
               [&](char* p) { return putPercentEncoded(p, text, keepSlash); });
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
    appendPercentEncoded(out, text, keepSlash);
    return out;
}

std::string canonicalURI(std::string_view path) {
    return percentEncode(path, true);
}

// The most bytes the canonical query of `items` can take.
static std::size_t canonicalQueryBound(const std::vector<QueryItem>& items) {
    std::size_t bound = 0;
    for (const auto& item : items)
        bound += 3 * (item.name.size() + (item.value ? item.value->size() : 0)) + 2;
    return bound;
}

static char* putCanonicalQuery(char* p, const std::vector<QueryItem>& items) {
    // Every name and value encoded into one buffer; the pairs are then sorted as views into it.
    struct Pair {
        std::string_view name, value;
    };
    thread_local std::string encoded;
    if (encoded.size() < canonicalQueryBound(items)) encoded.resize(canonicalQueryBound(items));
    std::array<Pair, 8> fewPairs;
    std::vector<Pair> manyPairs(items.size() > fewPairs.size() ? items.size() : 0);
    Pair* pairs = manyPairs.empty() ? fewPairs.data() : manyPairs.data();
    char* e = encoded.data();
    for (std::size_t i = 0; i < items.size(); ++i) {
        char* name = e;
        e = putPercentEncoded(e, items[i].name, false);
        char* value = e;
        if (items[i].value) e = putPercentEncoded(e, *items[i].value, false);
        pairs[i] = {{name, std::size_t(value - name)}, {value, std::size_t(e - value)}};
    }
    // By encoded name, then encoded value: the order servers recompute, whatever order the
    // caller gave and however encoding moves a name.
    std::sort(pairs, pairs + items.size(), [](const Pair& a, const Pair& b) {
        int byName = a.name.compare(b.name);
        return byName != 0 ? byName < 0 : a.value < b.value;
    });
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) *p++ = '&';
        p = put(p, pairs[i].name);
        *p++ = '=';
        p = put(p, pairs[i].value);
    }
    return p;
}

std::string canonicalQuery(const std::vector<QueryItem>& items) {
    std::string out;
    appendWith(out, canonicalQueryBound(items), [&](char* p) { return putCanonicalQuery(p, items); });
    return out;
}

std::string toHex(const unsigned char* bytes, std::size_t count) {
    std::string out(2 * count, '\0');
    putHex(out.data(), bytes, count);
    return out;
}

std::string sha256Hex(std::string_view text) {
    SigningKey digest = sha256(text);
    return toHex(digest.data(), digest.size());
}

static char* putAmzDate(char* text, std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    auto secondsSinceEpoch = floor<seconds>(when);
    auto dayStart = floor<days>(secondsSinceEpoch);
    year_month_day date{dayStart};
    hh_mm_ss time{secondsSinceEpoch - dayStart};
    auto put = [text](int at, unsigned value, int digits) {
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
    return text + 16;
}

std::string amzDate(std::chrono::system_clock::time_point when) {
    char text[16];
    return std::string(text, putAmzDate(text, when));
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

// The day's signing key and what is derived from it, shared by copies of a signer.
struct S3SigV4Signer::KeyCache {
    std::mutex mutex;
    std::string dateStamp;
    std::optional<sigv4::HmacKey> mac;  // the day's signing key, as HMAC states
    // A string to sign's first block holds the algorithm, the x-amz-date and the start of the
    // scope, so it is the same for every request signed within one second: the inner hash state
    // after it is kept for the next request that starts the same way.
    std::array<char, 64> firstBlock{};
    SHA256_CTX afterFirstBlock{};
    bool haveFirstBlock = false;

    ~KeyCache() { OPENSSL_cleanse(&afterFirstBlock, sizeof afterFirstBlock); }

    // Makes the key of `date` current; the caller holds the mutex.
    void use(std::string_view date, const S3SigV4Signer& signer) {
        if (mac && dateStamp == date) return;
        sigv4::SigningKey key =
            sigv4::signingKey(signer.secretKey_, date, signer.region_, signer.service_);
        mac.emplace(key.data(), key.size());
        OPENSSL_cleanse(key.data(), key.size());
        dateStamp = std::string(date);
        haveFirstBlock = false;
    }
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
      formsURL_(formsURLWithHost(scheme_, host_)),
      cache_(std::make_shared<KeyCache>()) {}

sigv4::SigningKey S3SigV4Signer::macOfStringToSign(std::string_view stringToSign) const {
    constexpr std::size_t kBlock = 64;
    // "AWS4-HMAC-SHA256\n" and the x-amz-date, whose first eight characters are the date stamp.
    const std::string_view dateStamp = stringToSign.substr(17, 8);
    std::unique_lock lock(cache_->mutex);
    cache_->use(dateStamp, *this);
    const sigv4::HmacKey& mac = *cache_->mac;
    if (stringToSign.size() <= kBlock) return mac.mac(stringToSign);
    const std::string_view first = stringToSign.substr(0, kBlock);
    if (!cache_->haveFirstBlock || first != std::string_view(cache_->firstBlock.data(), kBlock)) {
        std::copy(first.begin(), first.end(), cache_->firstBlock.begin());
        cache_->afterFirstBlock = mac.innerAfter(first);
        cache_->haveFirstBlock = true;
    }
    SHA256_CTX states[2] = {cache_->afterFirstBlock, mac.outerState()};
    lock.unlock();
    sigv4::SigningKey out = sigv4::HmacKey::finish(states[0], states[1], stringToSign.substr(kBlock));
    explicit_bzero(states, sizeof states);  // OPENSSL_cleanse, but a plain memset and far quicker
    return out;
}

SignedRequest S3SigV4Signer::signedGETRequest(std::string_view path,
                                              const std::vector<QueryItem>& query) const {
    // One instant for both the x-amz-date header and the scope's date stamp.
    char dateText[16];
    const std::string_view date(dateText, std::size_t(sigv4::putAmzDate(dateText, clock_()) - dateText));
    if (!path.starts_with('/') || !formsURL_) throw SignError::invalidURL();

    // The canonical request and the string to sign are written into a buffer this thread keeps,
    // so signing allocates only what the request carries out.
    constexpr std::string_view kHeadersAfterHost = "\nx-amz-content-sha256:UNSIGNED-PAYLOAD\nx-amz-date:";
    constexpr std::string_view kTail = "\n\nhost;x-amz-content-sha256;x-amz-date\nUNSIGNED-PAYLOAD";
    constexpr std::string_view kAlgorithmLine = "AWS4-HMAC-SHA256\n";
    const std::size_t scopeSize = 8 + 1 + region_.size() + 1 + service_.size() + 13;
    const std::size_t bound = 4 + 3 * path.size() + 1 + sigv4::canonicalQueryBound(query) + 6 +
                              host_.size() + kHeadersAfterHost.size() + date.size() +
                              kTail.size() + kAlgorithmLine.size() + date.size() + 1 +
                              scopeSize + 1 + 64;
    thread_local std::string buffer;
    if (buffer.size() < bound) buffer.resize(bound);

    // The URL's path and query are the canonical ones, so the canonical request is written
    // around them and the URL takes them from there.
    char* const canonicalRequest = buffer.data();
    char* p = sigv4::put(canonicalRequest, "GET\n");
    const char* const uriStart = p;
    p = sigv4::putPercentEncoded(p, path, true);
    const std::string_view uri(uriStart, std::size_t(p - uriStart));
    *p++ = '\n';
    const char* const queryStart = p;
    p = sigv4::putCanonicalQuery(p, query);
    const std::string_view canonicalQuery(queryStart, std::size_t(p - queryStart));
    // The three headers, already in canonical order.
    p = sigv4::put(p, "\nhost:");
    p = sigv4::put(p, host_);
    p = sigv4::put(p, kHeadersAfterHost);
    p = sigv4::put(p, date);
    p = sigv4::put(p, kTail);
    const sigv4::SigningKey requestHash =
        sigv4::sha256(std::string_view(canonicalRequest, std::size_t(p - canonicalRequest)));

    char* const stringToSign = p;
    p = sigv4::put(p, kAlgorithmLine);
    p = sigv4::put(p, date);
    *p++ = '\n';
    const char* const scopeStart = p;
    p = sigv4::put(p, date.substr(0, 8));
    *p++ = '/';
    p = sigv4::put(p, region_);
    *p++ = '/';
    p = sigv4::put(p, service_);
    p = sigv4::put(p, "/aws4_request");
    const std::string_view scope(scopeStart, std::size_t(p - scopeStart));
    *p++ = '\n';
    p = sigv4::putHex(p, requestHash.data(), requestHash.size());
    const sigv4::SigningKey signature =
        macOfStringToSign(std::string_view(stringToSign, std::size_t(p - stringToSign)));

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

    constexpr std::string_view kCredential = "AWS4-HMAC-SHA256 Credential=";
    constexpr std::string_view kSignedHeaders =
        ", SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature=";
    std::string authorization(
        kCredential.size() + accessKey_.size() + 1 + scope.size() + kSignedHeaders.size() + 64,
        '\0');
    p = sigv4::put(authorization.data(), kCredential);
    p = sigv4::put(p, accessKey_);
    *p++ = '/';
    p = sigv4::put(p, scope);
    p = sigv4::put(p, kSignedHeaders);
    sigv4::putHex(p, signature.data(), signature.size());

    out.headers.reserve(4);
    out.headers.emplace_back("Host", host_);
    out.headers.emplace_back("x-amz-content-sha256", sigv4::unsignedPayload);
    out.headers.emplace_back("x-amz-date", date);
    out.headers.emplace_back("Authorization", std::move(authorization));
    return out;
}

}  // namespace nimbrel
