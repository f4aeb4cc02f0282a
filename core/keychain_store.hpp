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

bool keychainItemExists(const std::string& service, const std::string& account);
// The item's secret as text; absent when there is no item or its bytes are not valid UTF-8.
std::optional<std::string> keychainReadString(const std::string& service,
                                              const std::string& account);
// Replaces the secret of every item found for (service, account), creating an item when there is
// none. True when they now hold `value`; a failed write leaves the earlier item as it was.
bool keychainWriteString(const std::string& service, const std::string& account,
                         const std::string& value);

}  // namespace nimbrel
