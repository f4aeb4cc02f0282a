// The desktop module's factory: the keyring and the service manager behind DesktopModule.

#include <atomic>
#include <cstring>

#include "modules/desktop/desktop_parts.hpp"

namespace nimbrel::desktop {

namespace {

// Atomic because one thread may log while another stores the host. Until the factory has stored
// one, log drops its lines.
std::atomic<const ModuleHost*> moduleHost{nullptr};

class GioDesktopModule final : public DesktopModule {
public:
    bool keyringItemExists(const std::string& service, const std::string& account) override {
        // The qualifier is needed: a bare call would find this member first and recurse without
        // end.
        return desktop::keyringItemExists(service, account);
    }
    std::optional<std::string> keyringRead(const std::string& service,
                                           const std::string& account) override {
        return desktop::keyringRead(service, account);
    }
    bool keyringWrite(const std::string& service, const std::string& account,
                      const std::string& value) override {
        return desktop::keyringWrite(service, account, value);
    }
    std::unique_ptr<SystemdBus> systemdBus() override { return makeSystemdBus(); }
};

}  // namespace

void log(std::string_view line) {
    // Loaded once, so the null check and the call use the same host.
    if (const ModuleHost* host = moduleHost.load(); host && host->log) host->log(line);
}

}  // namespace nimbrel::desktop

extern "C" __attribute__((visibility("default"))) void* nimbrel_module(
    const char* interface, const nimbrel::ModuleHost* host) {
    using namespace nimbrel;
    // Checked before anything is stored or built, so a caller asking for another interface changes
    // nothing.
    if (std::strcmp(interface, kDesktopModuleInterface) != 0) return nullptr;
    // Only the pointer is kept, so the host must outlive every later log call.
    desktop::moduleHost.store(host);
    // Never destroyed: any thread may call until the process ends.
    static auto* module = new desktop::GioDesktopModule();
    // A void pointer must be cast back to the type it came from, so the interface's address is
    // handed out, not the derived class's.
    return static_cast<DesktopModule*>(module);
}
