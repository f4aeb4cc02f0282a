/*
 * Turns the storage settings into a bucket URL and into the environment of the mount script,
 * refusing bad values with an Invalid that carries the user's message. bucketURL does the
 * validating: it trims copies of the bucket, region and endpoint, checks them, then builds the URL
 * for the provider. launchEnvironment calls it first for its exceptions alone, then trims the raw
 * fields again to fill the map. The settings record itself is not changed.
 */
#include "core/storage_launch_settings.hpp"

#include <algorithm>

#include "platform/text_util.hpp"
#include "platform/utf8.hpp"

namespace nimbrel {

namespace {

// Host suffixes of R2's S3-compatible interface and of Amazon S3.
constexpr std::string_view r2StorageDomain = "r2.cloudflarestorage.com";
constexpr std::string_view s3ServiceDomain = "amazonaws.com";

bool isWhitespaceOrNewline(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The first code point at or after `pos` and its length; malformed bytes stop trimming.
bool whitespaceAt(std::string_view s, std::size_t pos, std::size_t& length) {
    length = utf8SequenceLength(s, pos);
    // The length test comes first, so no code point is read where no sequence was recognized.
    return length != 0 && isWhitespaceOrNewline(utf8CodePointAt(s, pos));
}

template <typename Pred>
bool allChars(std::string_view s, Pred pred) {
    for (char c : s) {
        // Any byte of a multi-byte character is >= 0x80 and fails every rule here.
        if (static_cast<unsigned char>(c) >= 0x80 || !pred(c)) return false;
    }
    // Empty text passes too, so each caller checks for a minimum length itself.
    return true;
}

// substr clamps the length, so a text shorter than the prefix compares unequal instead of
// throwing.
bool startsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

std::string describe(StorageLaunchSettings::Invalid::Kind kind, const std::string& text) {
    using Kind = StorageLaunchSettings::Invalid::Kind;
    switch (kind) {
        case Kind::invalidEndpoint:
            return "The storage endpoint was rejected: " + text;
        case Kind::missingRegion:
            return "Amazon S3 needs a region (e.g. us-west-2). Set it in Settings > Storage.";
        case Kind::missingEndpoint:
            return "S3-compatible storage needs an endpoint host. Set it in Settings > Storage.";
        case Kind::invalidRegion:
            return "The storage region may contain only lowercase letters, digits, - and _.";
        case Kind::invalidBucket:
            return "The bucket name must be 3-63 lowercase letters, digits, . or -.";
        case Kind::invalidAccountID:
            return "The Cloudflare account ID is malformed.";
    }
    // Reached only by a value outside the enum.
    return {};
}

}  // namespace

std::string_view rawValue(StorageProvider provider) {
    switch (provider) {
        case StorageProvider::r2:
            return "r2";
        case StorageProvider::s3:
            return "s3";
        case StorageProvider::s3Compatible:
            return "s3c";
    }
    return "r2";
}

// Searches through rawValue, so the two directions cannot disagree about a spelling.
std::optional<StorageProvider> storageProviderFromRaw(std::string_view raw) {
    for (auto provider : allStorageProviders) {
        if (rawValue(provider) == raw) return provider;
    }
    return std::nullopt;
}

// Counting bytes equals counting characters here, since a name with any non-ASCII byte is refused
// anyway.
bool isValidBucket(std::string_view bucket) {
    return bucket.size() >= 3 && bucket.size() <= 63 && allChars(bucket, [](char c) {
               return isAsciiLower(c) || isAsciiDigit(c) || c == '.' || c == '-';
           });
}

bool isValidRegion(std::string_view region) {
    return !region.empty() && region.size() <= 64 && allChars(region, [](char c) {
        return isAsciiLower(c) || isAsciiDigit(c) || c == '-' || c == '_';
    });
}

std::string trimmedWhitespace(std::string_view text) {
    std::size_t begin = 0;
    std::size_t length = 0;
    while (begin < text.size() && whitespaceAt(text, begin, length)) begin += length;
    // Walk forward to find where the trailing run of white space starts.
    std::size_t end = begin;
    // `end` moves only past characters that are not white space, so inner spaces survive. For " a
    // b  " begin is 1, "a" sets end to 2, "b" sets it to 4 and the last two spaces leave it there:
    // "a b". Text of white space alone gives an empty string.
    std::size_t pos = begin;
    while (pos < text.size()) {
        if (whitespaceAt(text, pos, length)) {
            pos += length;
        } else {
            // At least one byte is skipped, as a malformed byte has length 0 and the loop would
            // otherwise never end.
            pos += std::max<std::size_t>(1, utf8SequenceLength(text, pos));
            end = pos;
        }
    }
    return std::string(text.substr(begin, end - begin));
}

// description_ is built from text_, not from the moved-from parameter; this relies on text_ being
// declared before description_.
StorageLaunchSettings::Invalid::Invalid(Kind kind, std::string text)
    : kind_(kind), text_(std::move(text)), description_(describe(kind_, text_)) {}

StorageLaunchSettings::Invalid StorageLaunchSettings::Invalid::invalidEndpoint(std::string detail) {
    return Invalid(Kind::invalidEndpoint, std::move(detail));
}

std::optional<std::string> StorageLaunchSettings::effectiveRegion() const {
    std::string trimmed = trimmedWhitespace(region);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::string normalizedEndpoint(std::string_view endpoint) {
    using Invalid = StorageLaunchSettings::Invalid;
    if (endpoint.empty()) throw Invalid::missingEndpoint();
    std::string_view text = endpoint;
    // Only one slash goes: "host//" keeps its second one and fails the host rule below.
    if (text.back() == '/') text.remove_suffix(1);

    std::string_view host;
    std::string full;
    if (startsWith(text, "https://") || startsWith(text, "http://")) {
        host = text.substr(text.find("://") + 3);
        full = std::string(text);
    } else if (text.find("://") != std::string_view::npos) {
        throw Invalid::invalidEndpoint(std::string(Invalid::schemeDetail));
    } else {
        host = text;
        full = "https://" + std::string(text);
    }

    // Letters, digits, dots, colons and hyphens only: no user, path, query or fragment.
    const bool hostOK = !host.empty() && allChars(host, [](char c) {
        return isAsciiLetter(c) || isAsciiDigit(c) || c == '.' || c == ':' || c == '-';
    });
    if (!hostOK) throw Invalid::invalidEndpoint(std::string(Invalid::formDetail));

    if (startsWith(full, "http://")) {
        // The colon in the prefixes matters: "localhost:9000" passes, while "localhost.example" is
        // not taken for loopback.
        const bool loopback = host == "127.0.0.1" || host == "localhost" ||
                              startsWith(host, "127.0.0.1:") || startsWith(host, "localhost:");
        if (!loopback) throw Invalid::invalidEndpoint(std::string(Invalid::plainHTTPDetail));
    }
    return full;
}

std::string StorageLaunchSettings::bucketURL() const {
    const std::string trimmedBucket = trimmedWhitespace(bucket);
    if (!isValidBucket(trimmedBucket)) throw Invalid::invalidBucket();

    // Never empty when present, so the region rule's lower bound changes nothing here.
    const auto region = effectiveRegion();
    // Checked for every provider, even where the URL has no region, because launchEnvironment
    // passes any region on to the script.
    if (region && !isValidRegion(*region)) throw Invalid::invalidRegion();

    switch (provider) {
        case StorageProvider::r2: {
            // Not trimmed: a stray space in the configured identifier is an error, not a guess.
            const bool accountOK =
                !cloudflareAccountID.empty() && allChars(cloudflareAccountID, [](char c) {
                    return isAsciiLetter(c) || isAsciiDigit(c);
                });
            if (!accountOK) throw Invalid::invalidAccountID();
            return "https://" + cloudflareAccountID + "." + std::string(r2StorageDomain) + "/" +
                   trimmedBucket;
        }
        case StorageProvider::s3:
            // Bucket "data" in region "us-west-2" gives the host
            // "data.s3.us-west-2.amazonaws.com".
            if (!region) throw Invalid::missingRegion();
            return "https://" + trimmedBucket + ".s3." + *region + "." +
                   std::string(s3ServiceDomain);
        case StorageProvider::s3Compatible:
            return normalizedEndpoint(trimmedWhitespace(endpoint)) + "/" + trimmedBucket;
    }
    // Reached only when provider holds a value outside the enum.
    throw Invalid::invalidBucket();
}

std::map<std::string, std::string> StorageLaunchSettings::launchEnvironment() const {
    (void)bucketURL();
    std::map<std::string, std::string> env{
        {"NB_PROVIDER", std::string(rawValue(provider))},
        {"NB_BUCKET", trimmedWhitespace(bucket)},
    };
    // The key is left out, not set to an empty value, when there is no region.
    if (auto region = effectiveRegion()) env["NB_REGION"] = *region;
    // The script gets the endpoint as the user typed it (trimmed), not the normalized form.
    if (provider == StorageProvider::s3Compatible) env["NB_ENDPOINT"] = trimmedWhitespace(endpoint);
    return env;
}

}  // namespace nimbrel
