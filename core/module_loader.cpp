#include "core/module_loader.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <optional>

#include "core/mount_log.hpp"
#include "core/paths.hpp"
#include "platform/file_util.hpp"

// Defined only in test and benchmark programs (core/build_tree/module_directory.cpp), which live
// outside any bundle: the build's bundle lib folder. The programs leave it undefined, so an
// installed program never maps a module out of a build folder.
extern "C" const char* nimbrel_build_module_directory() __attribute__((weak));

namespace nimbrel {

namespace {

using Factory = void* (*)(const char* interface, const ModuleHost* host);

void logForModule(std::string_view line) {
    MountLog::write(line);
}

const ModuleHost kHost{logForModule};

// The lib folder beside our bin folder; none when our own path can't be read.
std::optional<std::string> libDirectory() {
    auto bin = ownBinDirectory();
    if (!bin) return std::nullopt;
    std::string lib = parentDirectory(*bin);
    if (lib != "/") lib += '/';
    return lib + "lib";
}

// The module's path, or why it has none.
std::optional<std::string> modulePath(std::string_view fileName, std::string& missing) {
    auto lib = libDirectory();
    if (lib) {
        std::string beside = *lib + "/" + std::string(fileName);
        if (::access(beside.c_str(), R_OK) == 0) return beside;
    }
    if (nimbrel_build_module_directory) {
        std::string built =
            std::string(nimbrel_build_module_directory()) + "/" + std::string(fileName);
        if (::access(built.c_str(), R_OK) == 0) return built;
    }
    missing = std::string(fileName) + ": not in the program's lib folder" +
              (lib ? " " + *lib : std::string()) + "; the installation is incomplete";
    return std::nullopt;
}

LoadedModule load(std::string_view fileName, std::string_view interface) {
    LoadedModule loaded;
    auto path = modulePath(fileName, loaded.error);
    if (!path) return loaded;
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
