// The process-wide pin manager, bound to the process's executor, coordinator and settings. Kept
// apart from the manager itself so that tests never pull these in.

#include <stdexcept>

#include "core/settings_store.hpp"
#include "mount/mount_coordinator.hpp"
#include "pinning/pin_manager.hpp"

namespace nimbrel {

PinManagerPorts PinManager::portsFor(MountCoordinator& coordinator) {
    PinManagerPorts ports;
    ports.executor = makeWarmupExecutor();
    ports.settings = &SettingsStore::shared();
    ports.health = &coordinator.health();
    ports.activeMounter = [&coordinator] { return coordinator.activeMounter(); };
    ports.inactiveMountPoints = [&coordinator] { return coordinator.inactiveMountPoints(); };
    return ports;
}

PinManager& PinManager::shared(MainExecutor& mainExecutor) {
    // Kept for the life of the process, like the coordinator it watches.
    static PinManager* const instance =
        new PinManager(mainExecutor, portsFor(MountCoordinator::shared(mainExecutor)));
    if (&instance->executor_ != &mainExecutor)
        throw std::logic_error("PinManager::shared needs the application's main executor");
    return *instance;
}

}  // namespace nimbrel
