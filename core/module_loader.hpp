#pragma once

// Modules: parts of the program that need large libraries for a few tasks only (libcurl for
// storage requests; libsecret and GIO for the keyring and the user's service manager). Each is
// a small shared library in the bundle's lib folder, loaded the first time it is needed, so a
// start maps none of those libraries.
//
// A module exports one factory, extern "C" void* nimbrel_module(const char* interface,
// const ModuleHost* host), that returns its object when `interface` names the interface (and
// version) it implements, else null. The object lives until the process ends.

#include <string>
#include <string_view>

namespace nimbrel {

// What the program lends a module.
struct ModuleHost {
    // Appends a line to the mount log.
    void (*log)(std::string_view line);
};

inline constexpr const char* kModuleFactorySymbol = "nimbrel_module";

struct LoadedModule {
    void* object = nullptr;  // what the factory returned; null when loading failed
    std::string error;       // why it failed ("" when loaded)
};

// Loads the module `fileName` ("libnimbrel-storage-net.so") once and asks it for `interface`.
// The file is looked up in the lib folder beside our own bin folder (resolved through
// /proc/self/exe, never the environment or the current folder); test and benchmark programs,
// which live elsewhere, also look in the build's bundle. A program whose lib folder lacks the
// module fails with a message naming the folder. Opened with RTLD_NOW |
// RTLD_LOCAL: a missing library fails here, not at a later call, and nothing the module brings
// is seen by other code. The outcome is kept, a failure too (logged once). Any thread.
const LoadedModule& loadModule(std::string_view fileName, std::string_view interface);

template <class Interface>
Interface* loadedModule(std::string_view fileName, std::string_view interface,
                        std::string* error = nullptr) {
    const auto& loaded = loadModule(fileName, interface);
    if (error) *error = loaded.error;
    return static_cast<Interface*>(loaded.object);
}

}  // namespace nimbrel
