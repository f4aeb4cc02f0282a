/*
 * Checks how StorageLaunchSettings turns typed-in provider, endpoint, region, bucket and account
 * ID into a bucket URL or a set of environment variables, and which error each bad input gives.
 * Failures are thrown as Invalid, so small wrappers catch them and return either the string or the
 * error. That lets one table column hold both outcomes and one comparison judge them. The error
 * wording is fixed in a single test, while the others compare error values.
 */
#include "core/storage_launch_settings.hpp"

#include <gtest/gtest.h>

#include <variant>

using namespace nimbrel;
using Invalid = StorageLaunchSettings::Invalid;

namespace {

// Mixed case on purpose of the checks below: the expected R2 host names contain it unchanged, so
// the ID must not be lowercased.
const std::string account = "abc123DEF";

// Puts the bucket right after the provider so that cases can leave the rest to defaults. The
// braces below reorder the arguments into member order; four of them are strings, so a swap there
// would still compile.
StorageLaunchSettings settings(StorageProvider provider, std::string bucket,
                               std::string region = "", std::string endpoint = "",
                               std::string accountID = account) {
    return {provider, std::move(endpoint), std::move(region), std::move(bucket),
            std::move(accountID)};
}

// The bucket URL, or the error it was refused with.
std::variant<std::string, Invalid> bucketURLOf(const StorageLaunchSettings& s) {
    try {
        return s.bucketURL();
    } catch (const Invalid& e) {
        // Only Invalid becomes a value to compare; an exception of another type leaves the wrapper
        // and fails the test.
        return e;
    }
}

// Runs the endpoint step alone, with no provider, bucket or region involved.
std::variant<std::string, Invalid> normalized(std::string_view endpoint) {
    try {
        return normalizedEndpoint(endpoint);
    } catch (const Invalid& e) {
        return e;
    }
}

// The three endpoint errors differ only in their detail text. Building them from the class's own
// constants keeps these tables independent of the wording.
const Invalid userPathQuery = Invalid::invalidEndpoint(std::string(Invalid::formDetail));
const Invalid plainHTTP = Invalid::invalidEndpoint(std::string(Invalid::plainHTTPDetail));
const Invalid badScheme = Invalid::invalidEndpoint(std::string(Invalid::schemeDetail));

}  // namespace

namespace nimbrel {
// Readable failures: the URL or the error's text.
void PrintTo(const StorageLaunchSettings::Invalid& e, std::ostream* os) {
    *os << e.description();
}
void PrintTo(const std::variant<std::string, StorageLaunchSettings::Invalid>& v, std::ostream* os) {
    // get_if gives null when the variant holds the error, so the get in the other branch matches
    // the only remaining alternative.
    if (auto s = std::get_if<std::string>(&v))
        *os << "URL " << *s;
    else
        *os << "Invalid: " << std::get<StorageLaunchSettings::Invalid>(v).description();
}
}  // namespace nimbrel

TEST(StorageProvider, RawValuesAreExactAndCaseSensitive) {
    struct Case {
        std::string raw;
        std::optional<StorageProvider> provider;
    };
    // Raw values are neither trimmed nor case-folded: "s3 " and "S3" give nullopt, not s3.
    for (const auto& c : std::vector<Case>{{"r2", StorageProvider::r2},
                                           {"s3", StorageProvider::s3},
                                           {"s3c", StorageProvider::s3Compatible},
                                           {"S3", std::nullopt},
                                           {"R2", std::nullopt},
                                           {"s3 ", std::nullopt},
                                           {" s3c", std::nullopt},
                                           {"", std::nullopt}}) {
        EXPECT_EQ(storageProviderFromRaw(c.raw), c.provider) << "'" << c.raw << "'";
        if (c.provider) {
            // Checks the way back as well, so a provider written out as its raw value is
            // recognised when it is read again.
            EXPECT_EQ(rawValue(*c.provider), c.raw);
        }
    }
    // Positions in this array are part of what is tested: r2 comes first and s3Compatible third.
    EXPECT_EQ(allStorageProviders[0], StorageProvider::r2);
    EXPECT_EQ(allStorageProviders[2], StorageProvider::s3Compatible);
}

TEST(StorageLaunchSettings, DescriptionsAreTheUserFacingTexts) {
    const std::vector<std::pair<Invalid, std::string>> cases{
        {badScheme, "The storage endpoint was rejected: the scheme must be https://"},
        {userPathQuery,
         "The storage endpoint was rejected: use [https://]host[:port] with no user, path or "
         "query"},
        {plainHTTP,
         "The storage endpoint was rejected: plain http:// is allowed only for 127.0.0.1 or "
         "localhost"},
        {Invalid::missingRegion(),
         "Amazon S3 needs a region (e.g. us-west-2). Set it in Settings > Storage."},
        {Invalid::missingEndpoint(),
         "S3-compatible storage needs an endpoint host. Set it in Settings > Storage."},
        {Invalid::invalidRegion(),
         "The storage region may contain only lowercase letters, digits, - and _."},
        {Invalid::invalidBucket(),
         "The bucket name must be 3-63 lowercase letters, digits, . or -."},
        {Invalid::invalidAccountID(), "The Cloudflare account ID is malformed."},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.description(), text);
        // what() must carry the same text as description(). STREQ compares the characters; a plain
        // equality on C strings would compare pointers.
        EXPECT_STREQ(error.what(), text.c_str());
    }
}

TEST(StorageLaunchSettings, BucketURLValidatesInOrder) {
    using P = StorageProvider;
    // These two lengths sit on either side of the upper limit: 63 is accepted and 64 refused.
    const std::string name63(63, 'b');
    const std::string name64(64, 'b');
    struct Case {
        const char* name;
        StorageLaunchSettings settings;
        std::variant<std::string, Invalid> expected;
    };
    // The bucket is trimmed before it is checked and is judged before the region, so "B" with
    // region "US" reports the bucket. A blank region counts as none, which r2 allows and s3
    // refuses, but a malformed one fails even for r2. The account ID is not trimmed, and s3
    // ignores it. R2 and S3-compatible URLs carry the bucket as the path, whereas S3 puts it in
    // the host name.
    const std::vector<Case> cases{
        // Buckets.
        {"r2 bucket trimmed", settings(P::r2, "  my.bucket-1 \n"),
         "https://abc123DEF.r2.cloudflarestorage.com/my.bucket-1"},
        {"3 characters", settings(P::r2, "abc"), "https://abc123DEF.r2.cloudflarestorage.com/abc"},
        {"63 characters", settings(P::r2, name63),
         "https://abc123DEF.r2.cloudflarestorage.com/" + name63},
        {"2 characters", settings(P::r2, "ab"), Invalid::invalidBucket()},
        {"64 characters", settings(P::r2, name64), Invalid::invalidBucket()},
        {"upper case", settings(P::r2, "My-bucket"), Invalid::invalidBucket()},
        {"underscore", settings(P::r2, "my_bucket"), Invalid::invalidBucket()},
        {"non-ASCII letter", settings(P::r2, "bücket"), Invalid::invalidBucket()},
        {"inner space", settings(P::r2, "my bucket"), Invalid::invalidBucket()},
        {"bad bucket reported before bad region", settings(P::s3, "B", "US"),
         Invalid::invalidBucket()},
        // Regions.
        {"spaces-only region is none for r2", settings(P::r2, "bkt", "   "),
         "https://abc123DEF.r2.cloudflarestorage.com/bkt"},
        {"spaces-only region is missing for s3", settings(P::s3, "bkt", " \t "),
         Invalid::missingRegion()},
        {"s3 without region", settings(P::s3, "bkt"), Invalid::missingRegion()},
        {"upper-case region fails even for r2", settings(P::r2, "bkt", "US-EAST-1"),
         Invalid::invalidRegion()},
        {"region with dot", settings(P::s3, "bkt", "us.east"), Invalid::invalidRegion()},
        {"region 65 characters", settings(P::r2, "bkt", std::string(65, 'a')),
         Invalid::invalidRegion()},
        {"s3 region trimmed, mixed characters", settings(P::s3, "bkt", " eu-west_2a \n"),
         "https://bkt.s3.eu-west_2a.amazonaws.com"},
        // Account identifiers.
        {"empty account", settings(P::r2, "bkt", "", "", ""), Invalid::invalidAccountID()},
        {"account with hyphen", settings(P::r2, "bkt", "", "", "ab-12"),
         Invalid::invalidAccountID()},
        {"account with trailing space", settings(P::r2, "bkt", "", "", "ab12 "),
         Invalid::invalidAccountID()},
        {"account ignored for s3", settings(P::s3, "bkt", "us-west-2", "", ""),
         "https://bkt.s3.us-west-2.amazonaws.com"},
        // S3-compatible endpoints.
        {"s3c empty endpoint", settings(P::s3Compatible, "bkt"), Invalid::missingEndpoint()},
        {"s3c spaces-only endpoint", settings(P::s3Compatible, "bkt", "", "  "),
         Invalid::missingEndpoint()},
        {"s3c scheme-less host and port", settings(P::s3Compatible, "bkt", "", " minio.lan:9000 "),
         "https://minio.lan:9000/bkt"},
        {"s3c loopback http", settings(P::s3Compatible, "bkt", "", "http://127.0.0.1:9000/"),
         "http://127.0.0.1:9000/bkt"},
        {"s3c endpoint error passes through", settings(P::s3Compatible, "bkt", "", "ftp://host"),
         badScheme},
    };
    for (const auto& c : cases) {
        // Variants are equal only if they hold the same alternative, so a URL cannot match an
        // expected error.
        EXPECT_EQ(bucketURLOf(c.settings), c.expected) << c.name;
    }
}

TEST(StorageLaunchSettings, NormalizedEndpoint) {
    struct Case {
        std::string endpoint;
        std::variant<std::string, Invalid> expected;
    };
    const std::vector<Case> cases{
        {"", Invalid::missingEndpoint()},
        {"s3.example.com", "https://s3.example.com"},
        {"s3.example.com:8443", "https://s3.example.com:8443"},
        {"s3.example.com/", "https://s3.example.com"},
        {"https://s3.example.com", "https://s3.example.com"},
        {"https://s3.example.com/", "https://s3.example.com"},
        {"https://s3.example.com//", userPathQuery},
        {"https://s3.example.com:abc", "https://s3.example.com:abc"},  // the port is not parsed
        {"/", userPathQuery},
        {"https://", userPathQuery},
        {"HTTPS://s3.example.com", badScheme},
        {"ftp://s3.example.com", badScheme},
        {"s3.example.com/x://y", badScheme},
        {"https://user@s3.example.com", userPathQuery},
        {"https://user:pw@s3.example.com", userPathQuery},
        {"https://s3.example.com/path", userPathQuery},
        {"s3.example.com?x=1", userPathQuery},
        {"s3.example.com#frag", userPathQuery},
        {"[::1]:9000", userPathQuery},
        {"s3_host.example.com", userPathQuery},
        {"höst.example.com", userPathQuery},
        {"http://localhost", "http://localhost"},
        {"http://localhost:9000", "http://localhost:9000"},
        {"http://localhost:9000/", "http://localhost:9000"},
        {"http://127.0.0.1", "http://127.0.0.1"},
        {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
        {"http://s3.example.com", plainHTTP},
        {"http://localhost.example.com", plainHTTP},
        {"http://127.0.0.10", plainHTTP},
        {"http://127.0.0.1.evil.com", plainHTTP},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalized(c.endpoint), c.expected) << "'" << c.endpoint << "'";
    }
}

TEST(StorageLaunchSettings, LaunchEnvironment) {
    using P = StorageProvider;
    using Env = std::map<std::string, std::string>;
    struct Case {
        const char* name;
        StorageLaunchSettings settings;
        Env expected;
    };
    // A setting that is absent or does not apply leaves its variable out instead of setting it
    // empty. NB_ENDPOINT is only trimmed, not normalized: "  minio.lan:9000/ " becomes
    // "minio.lan:9000/", with no scheme added and the slash kept.
    const std::vector<Case> cases{
        {"r2 without region", settings(P::r2, " bkt "),
         Env{{"NB_PROVIDER", "r2"}, {"NB_BUCKET", "bkt"}}},
        {"r2 with region, no endpoint even if typed",
         settings(P::r2, "bkt", " auto ", "https://ignored.example.com"),
         Env{{"NB_PROVIDER", "r2"}, {"NB_BUCKET", "bkt"}, {"NB_REGION", "auto"}}},
        {"s3", settings(P::s3, "bkt", "us-west-2"),
         Env{{"NB_PROVIDER", "s3"}, {"NB_BUCKET", "bkt"}, {"NB_REGION", "us-west-2"}}},
        {"s3c endpoint as typed, trimmed",
         settings(P::s3Compatible, "bkt", "", "  minio.lan:9000/ "),
         Env{{"NB_PROVIDER", "s3c"}, {"NB_BUCKET", "bkt"}, {"NB_ENDPOINT", "minio.lan:9000/"}}},
    };
    for (const auto& c : cases) {
        // Compares the whole map, so an unexpected extra variable fails just as a missing one
        // does.
        EXPECT_EQ(c.settings.launchEnvironment(), c.expected) << c.name;
    }
    // Exactly the errors of the bucket URL.
    try {
        settings(P::s3, "bkt").launchEnvironment();
        ADD_FAILURE() << "an S3 record without region was accepted";
    } catch (const Invalid& e) {
        // The same input gives missingRegion in the bucket URL table, so both ways of using the
        // settings refuse it alike.
        EXPECT_EQ(e, Invalid::missingRegion());
    }
}

TEST(StorageLaunchSettings, EffectiveRegionTrimsUnicodeWhiteSpace) {
    // U+00A0, U+3000 and U+2028 take several bytes each in UTF-8, so trimming has to recognise
    // whole characters, not single bytes. Only the ends are trimmed: " a b " keeps its inner
    // space.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"", std::nullopt},
        {" \t\r\n", std::nullopt},
        {"\u00A0\u3000", std::nullopt},
        {"\u2028us-east-1\u00A0\n", "us-east-1"},
        {" a b ", "a b"},
    };
    for (const auto& [region, expected] : cases) {
        StorageLaunchSettings s;
        // Only the region is set, since the result depends on nothing else here. "a b" comes back
        // without an error because the check for allowed characters happens when the bucket URL is
        // built, not in effectiveRegion().
        s.region = region;
        EXPECT_EQ(s.effectiveRegion(), expected) << "'" << region << "'";
    }
}
