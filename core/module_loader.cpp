#include "core/module_loader.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <optional>

#include "core/mount_log.hpp"
#include "core/paths.hpp"
#include "platform/file_util.hpp"

namespace nimbrel {

namespace {

using Factory = void* (*)(const char* interface, const ModuleHost* host);

void logForModule(std::string_view line) {
    MountLog::write(line);
}

const ModuleHost kHost{logForModule};

// The lib folder beside our bin folder, else this build's bundle (for tests and benchmarks).
std::optional<std::string> modulePath(std::string_view fileName) {
    if (auto bin = ownBinDirectory()) {
        std::string beside = parentDirectory(*bin);
        if (beside != "/") beside += '/';
        beside += "lib/";
        beside += fileName;
        if (::access(beside.c_str(), R_OK) == 0) return beside;
    }
#ifdef NB_BUILD_MODULE_DIR
    std::string built = std::string(NB_BUILD_MODULE_DIR) + "/" + std::string(fileName);
    if (::access(built.c_str(), R_OK) == 0) return built;
#endif
    return std::nullopt;
}

LoadedModule load(std::string_view fileName, std::string_view interface) {
    LoadedModule loaded;
    auto path = modulePath(fileName);
    if (!path) {
        loaded.error = std::string(fileName) + ": not in the program's lib folder";
        return loaded;
    }
    // Never closed: the module's objects live until the process ends.
    void* handle = ::dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        loaded.error = why ? why : *path + ": can't be loaded";
        return loaded;
    }
    auto factory = reinterpret_cast<Factory>(::dlsym(handle, kModuleFactorySymbol));
    if (!factory) {
        loaded.error = *path + ": not a module of this program";
        ::dlclose(handle);
        return loaded;
    }
    const std::string wanted(interface);
    loaded.object = factory(wanted.c_str(), &kHost);
    if (!loaded.object) {
        loaded.error = *path + ": does not provide " + wanted;
        ::dlclose(handle);
    }
    return loaded;
}

}  // namespace

const LoadedModule& loadModule(std::string_view fileName, std::string_view interface) {
    // Never destroyed: any thread may ask until the process ends. Node-based, so a reference
    // handed out stays valid as others are added.
    static auto* mutex = new std::mutex;
    static auto* modules = new std::map<std::string, LoadedModule>;
    std::lock_guard lock(*mutex);
    std::string key = std::string(fileName) + '\n' + std::string(interface);
    if (auto found = modules->find(key); found != modules->end()) return found->second;
    auto& loaded = modules->emplace(std::move(key), load(fileName, interface)).first->second;
    if (!loaded.object) MountLog::write("modules: " + loaded.error);
    return loaded;
}

}  // namespace nimbrel
