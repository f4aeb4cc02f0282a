/*
 * Names the keyring accounts a script will read, then looks each one up and passes the values
 * found to the log redactor; the account lists built here are input for the reading loop.
 */
#include "core/script_secrets.hpp"

#include <chrono>

#include "core/keychain_store.hpp"
#include "core/log_redactor.hpp"

namespace nimbrel {

std::vector<std::string> storageKeyAccounts(StorageProvider provider) {
    // Any provider other than r2 falls to the s3 prefix, including one added to the enum later.
    const std::string prefix = provider == StorageProvider::r2 ? "r2" : "s3";
    return {prefix + "-access-key", prefix + "-secret-key"};
}

std::vector<std::string> mountScriptAccounts(const std::map<std::string, std::string>& environment) {
    auto provider = environment.find("NB_PROVIDER");
    auto accounts = storageKeyAccounts(
        storageProviderFromRaw(provider != environment.end() ? provider->second : "")
            .value_or(StorageProvider::r2));
    accounts.push_back("rsa-passphrase");
    return accounts;
}

std::vector<std::string> holdKeyringValues(const std::vector<std::string>& accounts,
                                           const KeyringRead& read) {
    std::vector<std::string> missing;
    for (const auto& account : accounts) {
        const auto start = std::chrono::steady_clock::now();
        auto value = read ? read(account)
                          : keychainReadString(std::string(keychainServiceName), account);
        if (value) {
            LogRedactor::holdSecret(*value, LogRedactor::SecretSource::keyring);
            continue;
        }
        // Only a read without a value gets here, so a slow read that found its secret does not end
        // the loop. The account that hit the limit is left out too, so an empty result does not
        // prove that every value is held.
        if (std::chrono::steady_clock::now() - start >= keychainCallLimit) break;
        missing.push_back(account);
    }
    return missing;
}

}  // namespace nimbrel
