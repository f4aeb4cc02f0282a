#include "core/keychain_store.hpp"

#include "core/log_redactor.hpp"
#include "modules/desktop/desktop_module.hpp"
#include "platform/utf8.hpp"

namespace nimbrel {

// libsecret is in the desktop module, loaded by the first call. A module that can't be loaded
// (logged once) reads like a keyring that can't be reached.

bool keychainItemExists(const std::string& service, const std::string& account) {
    DesktopModule* desktop = desktopModule();
    return desktop && desktop->keyringItemExists(service, account);
}

std::optional<std::string> keychainReadString(const std::string& service,
                                              const std::string& account) {
    DesktopModule* desktop = desktopModule();
    if (!desktop) return std::nullopt;
    auto text = desktop->keyringRead(service, account);
    if (!text || !isValidUtf8(*text)) return std::nullopt;
    LogRedactor::holdSecret(*text, LogRedactor::SecretSource::keyring);
    return text;
}

bool keychainWriteString(const std::string& service, const std::string& account,
                         const std::string& value) {
    LogRedactor::holdSecret(value, LogRedactor::SecretSource::keyring);
    DesktopModule* desktop = desktopModule();
    return desktop && desktop->keyringWrite(service, account, value);
}

}  // namespace nimbrel
