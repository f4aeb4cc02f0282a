#pragma once

#include <array>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {

enum class StorageProvider { r2, s3, s3Compatible };

inline constexpr std::array<StorageProvider, 3> allStorageProviders{
    StorageProvider::r2, StorageProvider::s3, StorageProvider::s3Compatible};

// "r2", "s3", "s3c": the stored form and the value of NB_PROVIDER.
std::string_view rawValue(StorageProvider provider);
// Exactly the three raw values (case-sensitive, untrimmed); none for any other text.
std::optional<StorageProvider> storageProviderFromRaw(std::string_view raw);

// Where the drive's bucket lives. Texts are kept as read; the operations trim where needed and
// never write the trimmed form back.
struct StorageLaunchSettings {
    // A rejected setting; what() is the text shown to the user.
    class Invalid : public std::exception {
    public:
        enum class Kind {
            invalidEndpoint,
            missingRegion,
            missingEndpoint,
            invalidRegion,
            invalidBucket,
            invalidAccountID
        };

        static Invalid invalidEndpoint(std::string detail);
        static Invalid missingRegion() { return Invalid(Kind::missingRegion, {}); }
        static Invalid missingEndpoint() { return Invalid(Kind::missingEndpoint, {}); }
        static Invalid invalidRegion() { return Invalid(Kind::invalidRegion, {}); }
        static Invalid invalidBucket() { return Invalid(Kind::invalidBucket, {}); }
        static Invalid invalidAccountID() { return Invalid(Kind::invalidAccountID, {}); }

        // The detail texts of invalidEndpoint.
        static constexpr std::string_view schemeDetail = "the scheme must be https://";
        static constexpr std::string_view formDetail =
            "use [https://]host[:port] with no user, path or query";
        static constexpr std::string_view plainHTTPDetail =
            "plain http:// is allowed only for 127.0.0.1 or localhost";

        Kind kind() const { return kind_; }
        // The detail of invalidEndpoint; empty for the other cases.
        const std::string& text() const { return text_; }
        const std::string& description() const { return description_; }
        const char* what() const noexcept override { return description_.c_str(); }
        bool operator==(const Invalid& other) const {
            return kind_ == other.kind_ && text_ == other.text_;
        }

    private:
        Invalid(Kind kind, std::string text);
        Kind kind_;
        std::string text_;
        std::string description_;
    };

    StorageProvider provider = StorageProvider::r2;
    std::string endpoint;
    std::string region;
    std::string bucket;
    std::string cloudflareAccountID;

    bool operator==(const StorageLaunchSettings&) const = default;

    // The region trimmed, or none when that leaves nothing.
    std::optional<std::string> effectiveRegion() const;
    // Validates the whole record and returns the bucket's URL. Throws Invalid.
    std::string bucketURL() const;
    // The mount script's storage keys (NB_PROVIDER, NB_BUCKET, NB_REGION, NB_ENDPOINT). Throws
    // Invalid, exactly as bucketURL.
    std::map<std::string, std::string> launchEnvironment() const;
};

// 3 to 63 bytes of lower-case ASCII letters, digits, "." and "-".
bool isValidBucket(std::string_view bucket);
// 1 to 64 bytes of lower-case ASCII letters, digits, "-" and "_".
bool isValidRegion(std::string_view region);

// "https://host[:port]" (or "http://" for a loopback host) from an endpoint the caller has
// already trimmed. Throws StorageLaunchSettings::Invalid.
std::string normalizedEndpoint(std::string_view endpoint);

// Removes Unicode white space and line breaks at both ends.
std::string trimmedWhitespace(std::string_view text);

}  // namespace nimbrel
