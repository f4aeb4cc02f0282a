#pragma once

#include <functional>
#include <optional>
#include <string>

namespace nimbrel {

// What tells that this process runs sandboxed, as a Flatpak or a Snap, or where the variable
// APP_SANDBOX_CONTAINER_ID is set (whatever its value); a sandboxed application runs its mount and
// pin scripts through the helper agent.
struct SandboxSigns {
    // The value of an environment variable, none when unset.
    std::function<std::optional<std::string>(const char*)> variable;
    // Whether a file exists.
    std::function<bool(const char*)> fileExists;

    // This process's environment and file system.
    static SandboxSigns ofThisProcess();
};

bool runsSandboxed(const SandboxSigns& signs = SandboxSigns::ofThisProcess());

}  // namespace nimbrel
