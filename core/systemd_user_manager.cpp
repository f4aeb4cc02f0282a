#include "core/systemd_user_manager.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "modules/desktop/desktop_module.hpp"

namespace nimbrel {

namespace {

bool isSocket(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A value as a D-Bus address carries it: every byte but [-0-9A-Za-z_/.] as "%XX" (any byte
// may be escaped).
std::string escapedAddressValue(std::string_view value) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string escaped;
    for (char c : value) {
        auto byte = static_cast<unsigned char>(c);
        bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                     (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' || byte == '/' ||
                     byte == '.';
        if (plain) {
            escaped += c;
        } else {
            escaped += '%';
            escaped += hex[byte >> 4];
            escaped += hex[byte & 0xF];
        }
    }
    return escaped;
}

}  // namespace

std::optional<std::string> userBusAddress() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) {
        // "autolaunch:" would start a bus daemon (a process) just to ask; that is no user bus.
        if (std::string_view(address).find("autolaunch:") != std::string_view::npos)
            return std::nullopt;
        return std::string(address);
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || runtime[0] != '/') return std::nullopt;
    std::string socket = std::string(runtime) + "/bus";
    if (!isSocket(socket)) return std::nullopt;
    return "unix:path=" + escapedAddressValue(socket);
}

// GIO is in the desktop module, loaded by the first question that has a bus to go to. Without a
// user bus, or without the module (logged once), every answer is "unreachable".
struct SystemdUserManager::Impl {
    std::once_flag once;
    std::unique_ptr<SystemdBus> bus;

    SystemdBus* get() {
        std::call_once(once, [this] {
            if (DesktopModule* desktop = desktopModule()) bus = desktop->systemdBus();
        });
        return bus.get();
    }
};

SystemdUserManager& SystemdUserManager::shared() {
    // Never destroyed: any thread may ask until the process ends.
    static SystemdUserManager* manager = new SystemdUserManager();
    return *manager;
}

SystemdUserManager::SystemdUserManager() : impl_(std::make_unique<Impl>()) {}

SystemdUserManager::~SystemdUserManager() = default;

SystemdReply SystemdUserManager::unitFileState(const std::string& unit,
                                               std::chrono::milliseconds limit) {
    auto address = userBusAddress();
    SystemdBus* bus = address ? impl_->get() : nullptr;
    return bus ? bus->unitFileState(*address, unit, limit) : SystemdReply{};
}

SystemdReply SystemdUserManager::reload(std::chrono::milliseconds limit) {
    auto address = userBusAddress();
    SystemdBus* bus = address ? impl_->get() : nullptr;
    return bus ? bus->reload(*address, limit) : SystemdReply{};
}

SystemdReply SystemdUserManager::enableUnitFile(const std::string& unit,
                                                std::chrono::milliseconds limit) {
    auto address = userBusAddress();
    SystemdBus* bus = address ? impl_->get() : nullptr;
    return bus ? bus->enableUnitFile(*address, unit, limit) : SystemdReply{};
}

SystemdReply SystemdUserManager::startUnit(const std::string& unit,
                                           std::chrono::milliseconds limit) {
    return unitJob("StartUnit", unit, limit);
}

SystemdReply SystemdUserManager::restartUnit(const std::string& unit,
                                             std::chrono::milliseconds limit) {
    return unitJob("RestartUnit", unit, limit);
}

SystemdReply SystemdUserManager::unitJob(const char* method, const std::string& unit,
                                         std::chrono::milliseconds limit) {
    auto address = userBusAddress();
    SystemdBus* bus = address ? impl_->get() : nullptr;
    return bus ? bus->unitJob(*address, method, unit, limit) : SystemdReply{};
}

}  // namespace nimbrel
