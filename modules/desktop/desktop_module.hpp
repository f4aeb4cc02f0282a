#pragma once

// The desktop module (libsecret and GIO): the Secret Service's items and the user's systemd
// manager on the user bus. core/keychain_store and core/systemd_user_manager are the program's
// way in; they load the module the first time they are asked.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/module_loader.hpp"
#include "core/systemd_user_manager.hpp"

namespace nimbrel {

inline constexpr const char* kDesktopModuleFile = "libnimbrel-storage-desktop.so";
inline constexpr const char* kDesktopModuleInterface = "nimbrel.desktop/1";

// The systemd manager (org.freedesktop.systemd1) on the bus at an address the caller names. The
// connection is made on first use and kept while the address stays the same and it stays open.
// Calls from several threads may overlap; see SystemdUserManager for what each does.
class SystemdBus {
public:
    virtual ~SystemdBus() = default;
    virtual SystemdReply unitFileState(const std::string& address, const std::string& unit,
                                       std::chrono::milliseconds limit) = 0;
    virtual SystemdReply reload(const std::string& address, std::chrono::milliseconds limit) = 0;
    virtual SystemdReply enableUnitFile(const std::string& address, const std::string& unit,
                                        std::chrono::milliseconds limit) = 0;
    // "StartUnit" or "RestartUnit", then the wait for the job's end.
    virtual SystemdReply unitJob(const std::string& address, const char* method,
                                 const std::string& unit, std::chrono::milliseconds limit) = 0;
};

class DesktopModule {
public:
    // The keyring, as core/keychain_store.hpp describes it; failures are logged through the
    // module host. A read gives the secret's bytes as stored, not yet checked as text.
    virtual bool keyringItemExists(const std::string& service, const std::string& account) = 0;
    virtual std::optional<std::string> keyringRead(const std::string& service,
                                                   const std::string& account) = 0;
    virtual bool keyringWrite(const std::string& service, const std::string& account,
                              const std::string& value) = 0;

    virtual std::unique_ptr<SystemdBus> systemdBus() = 0;

protected:
    ~DesktopModule() = default;
};

// The module, loaded on first use; null (with the reason in `error`) when it can't be.
inline DesktopModule* desktopModule(std::string* error = nullptr) {
    return loadedModule<DesktopModule>(kDesktopModuleFile, kDesktopModuleInterface, error);
}

}  // namespace nimbrel
