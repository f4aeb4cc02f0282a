#pragma once

// The bundle's scripts read the provider's keys and the volume's passphrase from the keyring
// themselves, so that no secret passes through an argument or the helper. The application then
// holds none of those values unless it reads them too: before it runs such a script (or has the
// helper run it) it reads the same keyring items and holds their values (LogRedactor::holdSecret),
// so that whatever the script and the programs it starts print of them is masked in the mount
// log and in the error texts we show.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/storage_launch_settings.hpp"

namespace nimbrel {

// The secret of a keyring item of the application's service, or none.
using KeyringRead = std::function<std::optional<std::string>(const std::string& account)>;

// The accounts of the provider's access and secret key, "r2-..." for Cloudflare R2 and "s3-..."
// for Amazon S3 and other S3-compatible services: what drive-bridge.sh reads.
std::vector<std::string> storageKeyAccounts(StorageProvider provider);
// Those and "rsa-passphrase": what drive-mount-fskit.sh reads, for the provider its environment
// names in NB_PROVIDER (R2 when none or another).
std::vector<std::string> mountScriptAccounts(const std::map<std::string, std::string>& environment);

// Reads each of `accounts` with `read` (the keychain store when empty) and holds every value
// found as a keyring secret. Returns the accounts that had no value, for a second call after the
// script ran (the mount script makes the passphrase on the volume's first mount). A read that
// took keychainCallLimit is a keyring that does not answer: the accounts after it are not asked,
// each would wait as long, and are not returned. Blocking: call off the main thread.
std::vector<std::string> holdKeyringValues(const std::vector<std::string>& accounts,
                                           const KeyringRead& read = {});

}  // namespace nimbrel
