/*
 * Turns each request into a task on the runtime's pool that logs, builds its result and calls the
 * reply with error 0. Tasks capture what they use by value and not the module, so they do not
 * depend on it staying alive.
 */
#include "fsext/nimbrel_storage_fs_module.hpp"

#include <utility>

#include "platform/uuid.hpp"

namespace nimbrel {

namespace {

constexpr const char* kCategory = "module";

// getrandom without flags waits for the kernel's pool instead of failing, so a missing value
// means the kernel lacks the call altogether: nothing the module could go on without.
std::string freshUUID() {
    return randomUUID().value();
}

}  // namespace

// The log is reached through the member because the parameter has already been moved from.
NimbrelStorageFSModule::NimbrelStorageFSModule(ExtensionRuntime runtime)
    : runtime_(std::move(runtime)) {
    runtime_.log->info(kCategory, "NimbrelStorageFSModule initialized");
}

void NimbrelStorageFSModule::probeResource(FSResource resource, ProbeReply reply) {
    runtime_.tasks->post(
        [log = runtime_.log, resource = std::move(resource), reply = std::move(reply)] {
            log->info(kCategory, "probeResource: " + resource.debugDescription);
            FSContainerIdentifier container{freshUUID()};
            reply(FSProbeResult::usable(kStubVolumeDisplayName, std::move(container)), 0);
        });
}

void NimbrelStorageFSModule::loadResource(FSResource resource, FSTaskOptions, LoadReply reply) {
    // The whole runtime is copied, not just the log, because the new volume posts its own
    // operations to the same pool. The pool is held by pointer and must therefore outlive the
    // volume.
    runtime_.tasks->post([runtime = runtime_, resource = std::move(resource),
                          reply = std::move(reply)] {
        runtime.log->info(kCategory, "loadResource: " + resource.debugDescription);
        FSVolumeIdentifier volumeID{freshUUID()};
        FSFileName volumeName(kStubVolumeDisplayName);
        reply(NimbrelStorageVolume::make(std::move(volumeID), std::move(volumeName), runtime), 0);
    });
}

void NimbrelStorageFSModule::unloadResource(FSResource resource, FSTaskOptions, ErrorReply reply) {
    // There is nothing to release here, since the module keeps no record of the volumes it handed
    // out.
    runtime_.tasks->post(
        [log = runtime_.log, resource = std::move(resource), reply = std::move(reply)] {
            log->info(kCategory, "unloadResource: " + resource.debugDescription);
            reply(0);
        });
}

}  // namespace nimbrel
