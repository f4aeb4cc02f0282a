/*
 * Adds up the sizes and objects of a bucket by listing it page by page, and tests access with a
 * single small listing. usage() builds one signer, then repeats the same round: pageRequest()
 * signs, the session sends, ListingParser reads the page, and its token leads to the next.
 * Settings are checked before anything is signed, and a broken rule surfaces as an
 * invalidConfiguration error. No totals are returned when a request or a page fails, but a listing
 * that stops early returns them marked incomplete. R2Client wraps the same path with fixed
 * settings and its own error type.
 */
#include "accounts/object_store_client.hpp"

#include <pugixml.hpp>

#include <charconv>

#include "core/app_config.hpp"
#include "platform/text_util.hpp"
#include "platform/utf8.hpp"

namespace nimbrel {

StoreError::StoreError(Kind kind, int status, std::string message)
    : kind_(kind), status_(status), message_(std::move(message)) {
    // Built once here so that what(), which is noexcept, can hand out a pointer to text the object
    // owns. requestFailed() sets code_ only afterwards, so the code never appears in this
    // sentence.
    description_ = kind_ == Kind::requestFailed
                       ? "The storage service answered with status " + std::to_string(status_) + "."
                       : message_;
}

StoreError StoreError::requestFailed(int status, std::string code) {
    StoreError error(Kind::requestFailed, status, {});
    error.code_ = std::move(code);
    return error;
}

StoreError StoreError::invalidConfiguration(std::string message) {
    return StoreError(Kind::invalidConfiguration, 0, std::move(message));
}

StoreError StoreError::invalidResponse(std::string message) {
    return StoreError(Kind::invalidResponse, 0, std::move(message));
}

namespace {

constexpr std::string_view whiteSpace = " \t\n\r\v\f";

// Marked noreturn so that callers can end a branch with it, as the catch block in pageRequest()
// does without returning a value.
[[noreturn]] void failConfiguration(std::string_view message) {
    throw StoreError::invalidConfiguration(std::string(message));
}

// Changes A to Z only and leaves other bytes as they are, whatever the locale; the host check in
// validatedEndpoint() deals with the rest.
std::string asciiLowered(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (isAsciiUpper(c)) c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool isSchemeText(std::string_view scheme) {
    if (scheme.empty() || !isAsciiLetter(scheme.front())) return false;
    for (char c : scheme)
        if (!(isAsciiLetter(c) || isAsciiDigit(c) || c == '+' || c == '-' || c == '.'))
            return false;
    return true;
}

// A signed decimal integer, nothing else ("+" allowed); none when it does not read or does not
// fit in 64 bits.
std::optional<std::int64_t> decimalInt64(std::string_view text) {
    // from_chars reads a minus but not a plus, so the plus is taken off by hand. Without the
    // second test "+-5" would then read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty() || text == "-") return std::nullopt;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end test refuses trailing text such as "12kB", which from_chars would otherwise read as
    // 12; a value beyond 64 bits arrives as an error.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// An object's key for a message: control characters shown as "?", at most 120 bytes, cut on a
// UTF-8 boundary.
std::string keyForMessage(std::string_view key) {
    constexpr std::size_t limit = 120;
    std::string out;
    for (char c : key) {
        // The limit is tested only where a character begins, so one already started is finished: a
        // three-byte character that follows 119 bytes leaves 122 before the ellipsis.
        if (out.size() >= limit && !isUtf8Continuation(c)) {
            out += "…";
            break;
        }
        out += isControlByte(c) ? '?' : c;
    }
    return out;
}

// The text of an element: its own character data after its last child element.
std::string elementText(const pugi::xml_node& node) {
    std::string value;
    // Text on both sides of a CDATA section is joined, while a child element discards what came
    // before it: "a<x/>b" gives "b".
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_element)
            value.clear();
        else if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
            value += child.value();
    }
    return value;
}

// "s3:Error" gives "Error" and a name without a prefix stays whole. Only root elements are
// compared this way; the elements below them are matched by their full names.
std::string_view localName(std::string_view name) {
    std::size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// "the object "photos/a.jpg"", from the Key beside a Size, or "an object" when there is none.
std::string objectOf(const pugi::xml_node& size) {
    // Starts from the parent's first child, so the Key is found whether it stands before or after
    // the Size.
    for (pugi::xml_node sibling = size.parent().first_child(); sibling;
         sibling = sibling.next_sibling())
        if (sibling.type() == pugi::node_element && std::string_view(sibling.name()) == "Key")
            return "the object \"" + keyForMessage(elementText(sibling)) + "\"";
    return "an object";
}

}  // namespace

std::string s3ErrorCode(std::string_view body) {
    pugi::xml_document document;
    // The reply must parse as a whole: one cut short at the errorBodyBytes limit of
    // testConnection() gives an empty code, and callers are left with the status.
    if (!document.load_buffer(body.data(), body.size(), pugi::parse_default)) return {};
    pugi::xml_node root = document.document_element();
    if (localName(root.name()) != "Error") return {};
    std::string code = elementText(root.child("Code"));
    // The text comes from the server, so the length and character tests keep spaces, line breaks
    // and markup out of whatever the code is later put into.
    if (code.empty() || code.size() > 64) return {};
    for (char c : code)
        if (!isAsciiLetter(c) && !isAsciiDigit(c)) return {};
    return code;
}

// Known codes are tried before the status because several share one status: a 403 with
// RequestTimeTooSkewed points at the clock, while a 403 without a known code can only blame the
// keys.
std::optional<std::string> storeRefusalText(int status, std::string_view code) {
    const std::string refused = "the bucket refused the keys";
    if (code == "SignatureDoesNotMatch")
        return refused +
               ": the request signature does not match; check the secret key and this "
               "computer's clock";
    if (code == "InvalidAccessKeyId")
        return refused + ": the access key is unknown; check the access key";
    if (code == "AccessDenied") return refused + ": they may not use this bucket";
    if (code == "RequestTimeTooSkewed")
        return std::string(
            "the bucket refused the request: this computer's clock is wrong; set the clock right");
    if (code == "NoSuchBucket")
        return std::string("there is no such bucket; check the bucket name");
    const std::string http = "HTTP " + std::to_string(status);
    if (status == 401 || status == 403) return refused + " (" + http + ")";
    if (status == 404) return "there is no such bucket (" + http + "); check the bucket name";
    if (status >= 500 && status <= 599)
        return "the storage service failed (" + http + "); try again later";
    // Reached, for example, by a 400 or a 301 with a code not listed above.
    return std::nullopt;
}

namespace ListingParser {

Page parse(std::string body) {
    pugi::xml_document document;
    // Parses inside the memory of `body` and keeps pointers into it. That is why the function
    // takes its own copy, which must stay alive and unchanged as long as the document is used.
    pugi::xml_parse_result result =
        document.load_buffer_inplace(body.data(), body.size(), pugi::parse_default);
    if (!result)
        throw StoreError::invalidResponse(
            "The storage service's reply is not a bucket listing (the XML breaks off or is "
            "malformed).");
    pugi::xml_node root = document.document_element();
    if (!root || localName(root.name()) != "ListBucketResult")
        throw StoreError::invalidResponse("The storage service's reply is not a bucket listing.");

    Page page;
    // Every element of the document in order, as a listing reader meets them.
    pugi::xml_node node = root;
    // Walks the tree with a loop instead of recursion, so nesting depth costs no call stack here:
    // down to the first child if there is one, else up to the nearest ancestor with a next
    // sibling. Size, IsTruncated and NextContinuationToken are therefore picked up at any depth,
    // and the last of a repeated flag or token wins.
    while (true) {
        if (node.type() == pugi::node_element) {
            std::string_view name = node.name();
            if (name == "Size") {
                // A size that cannot be counted fails the listing: skipping it would report a
                // smaller bucket as if it were the whole one.
                std::string text = elementText(node);
                std::string_view digits = trimmed(text, whiteSpace);
                auto size = decimalInt64(digits);
                if (!size)
                    throw StoreError::invalidResponse("The bucket listing gives " + objectOf(node) +
                                                      " a size that cannot be counted.");
                // The sign is tested as well as the value because "-0" reads as 0 and would pass
                // the first test.
                if (*size < 0 || digits.starts_with('-'))
                    throw StoreError::invalidResponse("The bucket listing gives " + objectOf(node) +
                                                      " a negative size.");
                if (__builtin_add_overflow(page.bytes, *size, &page.bytes))
                    throw StoreError::invalidResponse(
                        "The bucket's total size is too large to count.");
                ++page.count;
            } else if (name == "IsTruncated") {
                page.isTruncated = trimmed(elementText(node), whiteSpace) == "true";
            } else if (name == "NextContinuationToken") {
                page.nextToken = std::string(trimmed(elementText(node), whiteSpace));
            }
        }
        if (node.first_child()) {
            node = node.first_child();
            continue;
        }
        while (node != root && !node.next_sibling()) node = node.parent();
        // The climb stops at the root and never moves to its siblings, so being back here means
        // that everything below it has been visited. A root without children ends here at once.
        if (node == root) break;
        node = node.next_sibling();
    }
    return page;
}

}  // namespace ListingParser

ValidatedEndpoint ObjectStoreClient::validatedEndpoint(std::string_view endpoint) {
    std::string_view text = trimmed(endpoint, whiteSpace);
    if (text.empty()) failConfiguration(StoreMessages::endpointEmpty);
    std::string url(text);
    // Looks for "://" and not for a colon alone, so that "localhost:9000" is taken as host and
    // port rather than as a scheme.
    if (url.find("://") == std::string::npos) url = "https://" + url;

    // Split as a URL parser would: scheme, authority (user information, host, port), then the
    // path, query and fragment.
    std::size_t schemeEnd = url.find("://");
    std::string_view scheme = std::string_view(url).substr(0, schemeEnd);
    std::string_view rest = std::string_view(url).substr(schemeEnd + 3);
    if (!isSchemeText(scheme)) failConfiguration(StoreMessages::endpointNotHost);
    // Runs before the split because some URL parsers treat a backslash as a slash and would find a
    // different host in the same text.
    for (char c : rest) {
        if (isControlByte(c) || c == ' ' || c == '\\' || c == '"' || c == '<' || c == '>' ||
            c == '`' || c == '{' || c == '}' || c == '|' || c == '^')
            failConfiguration(StoreMessages::endpointNotHost);
    }
    std::size_t authorityEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authorityEnd);
    std::string_view tail =
        authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);

    // The last "@" ends the user information, since a password may hold one itself: in
    // "user:p@ss@host" the host is "host". It is only noted here and refused after the host and
    // port checks.
    std::size_t at = authority.rfind('@');
    bool hasUserInfo = at != std::string_view::npos;
    std::string_view hostPort = hasUserInfo ? authority.substr(at + 1) : authority;
    std::string_view host = hostPort;
    std::string_view portText;
    // The brackets keep the colons of an IPv6 address from being read as the start of a port:
    // "[::1]:9000" gives host "[::1]" and port 9000. The character check further down then refuses
    // the bracket, so such an address fails with the message about host characters.
    if (!hostPort.empty() && hostPort.front() == '[') {
        std::size_t close = hostPort.find(']');
        if (close == std::string_view::npos) failConfiguration(StoreMessages::endpointNotHost);
        host = hostPort.substr(0, close + 1);
        std::string_view after = hostPort.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') failConfiguration(StoreMessages::endpointNotHost);
            portText = after.substr(1);
        }
    } else if (std::size_t colon = hostPort.rfind(':'); colon != std::string_view::npos) {
        host = hostPort.substr(0, colon);
        portText = hostPort.substr(colon + 1);
    }
    std::optional<int> port;
    // An empty port, as in "localhost:", counts as none. Signs are excluded separately because
    // decimalInt64() accepts them.
    if (!portText.empty()) {
        auto value = decimalInt64(portText);
        if (!value || portText.front() == '+' || portText.front() == '-' || *value > 65535)
            failConfiguration(StoreMessages::endpointNotHost);
        port = static_cast<int>(*value);
    }
    if (host.empty()) failConfiguration(StoreMessages::endpointNotHost);

    if (hasUserInfo) failConfiguration(StoreMessages::endpointCredentials);
    std::string_view path = tail.substr(0, tail.find_first_of("?#"));
    // A single "/" is accepted, but a "?" or "#" is refused even with nothing after it, because
    // the mark itself is looked for.
    if ((!path.empty() && path != "/") || tail.find_first_of("?#") != std::string_view::npos)
        failConfiguration(StoreMessages::endpointHasPath);

    ValidatedEndpoint out{asciiLowered(scheme), asciiLowered(host), port};
    // Stops what the earlier scan lets through, such as percent signs, underscores and brackets,
    // as well as extra colons left in the host.
    for (char c : out.host)
        if (!(isAsciiLower(c) || isAsciiDigit(c) || c == '.' || c == '-'))
            failConfiguration(StoreMessages::endpointHostCharacters);
    if (out.scheme == "http") {
        if (out.host != "127.0.0.1" && out.host != "localhost")
            failConfiguration(StoreMessages::endpointPlainHTTP);
    } else if (out.scheme != "https") {
        failConfiguration(StoreMessages::endpointScheme);
    }
    return out;
}

// The name goes into the host or the path as it stands, so characters with a meaning there, such
// as "/", "?", "@" or ":", must not pass.
bool ObjectStoreClient::isValidBucketName(std::string_view bucket) {
    if (bucket.empty() || bucket.size() > 255 || bucket == "." || bucket == "..") return false;
    for (char c : bucket)
        if (!(isAsciiLetter(c) || isAsciiDigit(c) || c == '.' || c == '_' || c == '-'))
            return false;
    return true;
}

S3SigV4Signer ObjectStoreClient::signerFor(const std::string& accessKey,
                                           const std::string& secretKey) const {
    // Endpoint errors come before bucket errors.
    ValidatedEndpoint validated = validatedEndpoint(endpoint);
    if (!isValidBucketName(bucket)) failConfiguration(StoreMessages::bucketName);
    // The access key and the region go into the Authorization line as they are; a line break in
    // either would end it early. The secret key never leaves, but one holding a line break is a
    // paste gone wrong that would only come back as a refused signature.
    if (containsControlCharacter(accessKey))
        failConfiguration(controlCharacterMessage("access key"));
    if (containsControlCharacter(secretKey))
        failConfiguration(controlCharacterMessage("secret key"));
    if (containsControlCharacter(region)) failConfiguration(controlCharacterMessage("region"));

    std::string hostPart = validated.host;
    if (validated.port) {
        hostPart += ':';
        hostPart += std::to_string(*validated.port);
    }
    // The port travels as part of the host: bucket "photos" on localhost:9000 gives
    // "localhost:9000" in path style and "photos.localhost:9000" otherwise.
    std::string host = pathStyle ? hostPart : bucket + "." + hostPart;
    return S3SigV4Signer(accessKey, secretKey, std::move(host), region, validated.scheme, "s3",
                         clock);
}

SignedRequest ObjectStoreClient::pageRequest(
    const S3SigV4Signer& signer, std::string_view maxKeys,
    const std::optional<std::string>& continuationToken) const {
    // Every page checks the endpoint and bucket again before it is signed.
    validatedEndpoint(endpoint);
    if (!isValidBucketName(bucket)) failConfiguration(StoreMessages::bucketName);
    std::vector<QueryItem> query{{"list-type", "2"}, {"max-keys", std::string(maxKeys)}};
    if (continuationToken) query.push_back({"continuation-token", *continuationToken});
    try {
        // The bucket must appear exactly once. Without path style signerFor() has already put it
        // into the host, so the path is just "/"; both places have to read the same flag.
        return signer.signedGETRequest(pathStyle ? "/" + bucket : "/", query);
    } catch (const SignError&) {
        failConfiguration(StoreMessages::invalidURL);
    }
}

// Builds a signer for this one request, which suits testConnection(); usage() calls the other
// overload to keep its signer across pages.
SignedRequest ObjectStoreClient::pageRequest(
    const std::string& accessKey, const std::string& secretKey, std::string_view maxKeys,
    const std::optional<std::string>& continuationToken) const {
    return pageRequest(signerFor(accessKey, secretKey), maxKeys, continuationToken);
}

namespace {

// Takes the signed request by value so that its strings can be moved out. The body stays empty and
// the reply is read in full unless the caller changes the request, as testConnection() does.
HttpRequest httpRequest(SignedRequest signedRequest) {
    HttpRequest request;
    request.method = std::move(signedRequest.method);
    request.url = std::move(signedRequest.url);
    request.headers = std::move(signedRequest.headers);
    request.timeout = signedRequest.timeout;
    return request;
}

}  // namespace

BucketUsage ObjectStoreClient::usage(const std::string& accessKey, const std::string& secretKey,
                                     std::stop_token stop) const {
    BucketUsage totals;
    std::optional<std::string> token;
    // One signer for the whole listing, so the day's key is derived once.
    const S3SigV4Signer signer = signerFor(accessKey, secretKey);
    // Opened after the signer, so unusable settings are reported before a session is started.
    CredentialedSession connection(session);
    while (true) {
        HttpResponse response =
            connection.send(httpRequest(pageRequest(signer, "1000", token)), stop);
        ++totals.requests;
        // Thrown without an error code; only testConnection() extracts one from the reply.
        if (response.status != 200) throw StoreError::requestFailed(response.status);
        ListingParser::Page page = ListingParser::parse(std::move(response.body));
        // The builtin reports overflow instead of running into undefined signed arithmetic. Each
        // page has checked its own sum, but the pages together can still exceed 64 bits.
        if (__builtin_add_overflow(totals.totalBytes, page.bytes, &totals.totalBytes) ||
            __builtin_add_overflow(totals.objectCount, page.count, &totals.objectCount))
            throw StoreError::invalidResponse("The bucket's total size is too large to count.");
        // Tested before the cap, so a bucket that ends exactly on the 50th page is still complete.
        // If that page says there is more, the totals go back marked incomplete, which also bounds
        // the loop against a server that never stops reporting further pages.
        if (!page.isTruncated) return totals;
        if (!page.nextToken || totals.requests >= maxRequests) {
            totals.complete = false;
            return totals;
        }
        token = std::move(page.nextToken);
    }
}

void ObjectStoreClient::testConnection(const std::string& accessKey, const std::string& secretKey,
                                       std::stop_token stop) const {
    CredentialedSession connection(session);
    HttpRequest request = httpRequest(pageRequest(accessKey, secretKey, "1", std::nullopt));
    // A 200 ends the transfer after its headers, so a large listing costs nothing. A reply that is
    // not 2xx still has its first 16 KiB read, for s3ErrorCode() below.
    request.readBody = false;
    request.errorBodyBytes = errorBodyBytes;
    HttpResponse response = connection.send(request, stop);
    // Other 2xx statuses fail too. The code is empty when the reply holds none that can be read.
    if (response.status != 200)
        throw StoreError::requestFailed(response.status, s3ErrorCode(response.body));
}

namespace R2Client {

std::string Target::defaultEndpoint() {
    return r2AccountID() + "." + r2EndpointDomain();
}

std::string Target::defaultBucket() {
    return defaultBucketName;
}

BucketUsage usage(const std::string& accessKey, const std::string& secretKey, std::stop_token stop,
                  const Target& target) {
    // Filled by position, so the order must follow the member declarations of ObjectStoreClient.
    // Endpoint, region and bucket are all strings, and swapping them would still compile.
    ObjectStoreClient client{target.endpoint, "auto",      target.bucket, true,
                             target.session,  target.clock};
    try {
        return client.usage(accessKey, secretKey, stop);
    } catch (const StoreError& error) {
        // Only the status is carried over. The bare throw below passes on the original exception
        // unchanged, and a TransportError is not caught here at all.
        if (error.kind() == StoreError::Kind::requestFailed) throw R2Error(error.status());
        throw;
    }
}

}  // namespace R2Client

}  // namespace nimbrel
