#pragma once

// The file-system module: accepts every resource it is offered, reports it usable as
// "Nimbrel Storage" and hands out a new stub volume on every load. It keeps no state; each
// operation logs one line, then answers once from a task on the runtime's pool.

#include <functional>
#include <memory>
#include <optional>

#include "fsext/extension_runtime.hpp"
#include "fsext/fs_types.hpp"
#include "fsext/nimbrel_storage_volume.hpp"

namespace nimbrel {

// The name of every probe result and of every loaded volume.
inline constexpr const char* kStubVolumeDisplayName = "Nimbrel Storage";

class NimbrelStorageFSModule {
public:
    using ProbeReply = std::function<void(std::optional<FSProbeResult>, int error)>;
    using LoadReply = std::function<void(std::shared_ptr<NimbrelStorageVolume>, int error)>;
    using ErrorReply = std::function<void(int error)>;

    // Logs "NimbrelStorageFSModule initialized".
    explicit NimbrelStorageFSModule(ExtensionRuntime runtime);

    // A usable result with a new container identifier on every probe.
    void probeResource(FSResource resource, ProbeReply reply);
    // A new volume with a new volume identifier on every load; the options are not read.
    void loadResource(FSResource resource, FSTaskOptions options, LoadReply reply);
    // Always succeeds; no volume is touched.
    void unloadResource(FSResource resource, FSTaskOptions options, ErrorReply reply);

private:
    ExtensionRuntime runtime_;
};

}  // namespace nimbrel
