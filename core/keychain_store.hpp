#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {

// Secrets live in the desktop's Secret Service (libsecret), one item per (service, account):
// string attributes "service" and "account", the secret as "text/plain" bytes. Items are found
// by those two attributes whatever schema name they carry, so that one made with
// `secret-tool store --label=... service S account A` serves as well; new items get a schema
// named after the service. There is no plaintext fallback. Stateless; callable from any thread;
// each call blocks for its D-Bus round trips.
//
// Every failure reads as false or absent. A failure other than "no such item" (a locked or
// missing keyring) is also logged with libsecret's message, so a user can tell the two apart.
//
// Each call is bounded: a keyring that has not answered within keychainCallLimit (a stopped or
// hung Secret Service) is given up on, logged as "keychain: the keyring did not answer within
// 5 s", and reads like a locked keyring. None of these functions throws: a call whose timer
// cannot be started (no thread to be had) is not made, is logged, and fails the same way.

// The service of the application's own items.
inline constexpr std::string_view keychainServiceName = "com.radivadivivererireve.nimbrelstorage";
inline constexpr std::chrono::seconds keychainCallLimit{5};

// The label a new item of ours gets, as the desktop's password manager lists it: "Nimbrel
// Storage R2 access key" and the like for the accounts the application keeps (the attributes
// stay what they are), "<service> <account>" for anything else.
// Inline: the keyring module, which has no core of its own, uses it too.
inline std::string keychainItemLabel(std::string_view service, std::string_view account) {
    struct Known {
        std::string_view account;
        std::string_view label;
    };
    static constexpr Known known[] = {
        {"r2-access-key", "Nimbrel Storage R2 access key"},
        {"r2-secret-key", "Nimbrel Storage R2 secret key"},
        {"s3-access-key", "Nimbrel Storage S3 access key"},
        {"s3-secret-key", "Nimbrel Storage S3 secret key"},
        {"cf-analytics-token", "Nimbrel Storage Cloudflare analytics token"},
        {"rsa-passphrase", "Nimbrel Storage JuiceFS passphrase"},
    };
    if (service == keychainServiceName) {
        for (const auto& item : known) {
            if (item.account == account) return std::string(item.label);
        }
        return "Nimbrel Storage " + std::string(account);
    }
    return std::string(service) + " " + std::string(account);
}

bool keychainItemExists(const std::string& service, const std::string& account);
// The item's secret as text; absent when there is no item or its bytes are not valid UTF-8.
std::optional<std::string> keychainReadString(const std::string& service,
                                              const std::string& account);
// Replaces the secret of every item found for (service, account), creating an item when there is
// none. True when they now hold `value`; a failed write leaves the earlier item as it was.
bool keychainWriteString(const std::string& service, const std::string& account,
                         const std::string& value);

}  // namespace nimbrel
