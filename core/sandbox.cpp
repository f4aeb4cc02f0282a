#include "core/sandbox.hpp"

#include <unistd.h>

#include <cstdlib>

namespace nimbrel {

SandboxSigns SandboxSigns::ofThisProcess() {
    return {[](const char* name) -> std::optional<std::string> {
                const char* value = std::getenv(name);
                if (!value) return std::nullopt;
                return std::string(value);
            },
            [](const char* path) { return ::access(path, F_OK) == 0; }};
}

bool runsSandboxed(const SandboxSigns& signs) {
    // Flatpak puts /.flatpak-info into every sandbox and sets FLATPAK_ID; snapd sets SNAP.
    for (const char* name : {"APP_SANDBOX_CONTAINER_ID", "FLATPAK_ID", "SNAP"})
        if (signs.variable(name)) return true;
    return signs.fileExists("/.flatpak-info");
}

}  // namespace nimbrel
