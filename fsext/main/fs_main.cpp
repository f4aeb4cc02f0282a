// nimbrel-storage-fs [-f] MOUNTPOINT: mounts the read-only stub volume and serves it until it is
// unmounted or the program gets SIGTERM or SIGINT, then unmounts and unloads. Without -f it
// detaches from the terminal once mounted and logs to the system log; with -f it stays in the
// foreground and logs to standard error.

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "fsext/await_reply.hpp"
#include "fsext/extension_runtime.hpp"
#include "fsext/fuse/fuse_server.hpp"
#include "fsext/nimbrel_storage_fs_module.hpp"
#include "platform/errno_text.hpp"

namespace nimbrel {
namespace {

constexpr const char* kProgram = "nimbrel-storage-fs";

int usage() {
    std::fprintf(stderr, "usage: %s [-f] MOUNTPOINT\n", kProgram);
    return 2;
}

int cannotMount(const std::string& mountPoint, const std::string& why) {
    std::fprintf(stderr, "%s: cannot mount %s: %s\n", kProgram, mountPoint.c_str(), why.c_str());
    return 1;
}

int run(int argc, char** argv) {
    bool foreground = false;
    std::string argument;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
            if (arg != "-f" || foreground) return usage();
            foreground = true;
            continue;
        }
        if (arg.empty() || !argument.empty()) return usage();
        argument = arg;
    }
    if (argument.empty()) return usage();

    // An absolute path, so the unmount still finds it after the daemon has changed to "/".
    char resolved[PATH_MAX];
    if (!::realpath(argument.c_str(), resolved)) return cannotMount(argument, errnoText(errno));
    const std::string mountPoint = resolved;

    std::string error;
    FuseMountOptions options;
    options.exitOnSignals = true;
    auto server = FuseServer::mount(mountPoint, options, error);
    if (!server) return cannotMount(mountPoint, error);
    if (!foreground && !FuseServer::daemonize()) return cannotMount(mountPoint, "cannot detach");

    // The pool's threads are made only now: a daemon keeps no thread across its fork.
    std::shared_ptr<ExtensionLog> log;
    if (foreground) {
        log = std::make_shared<StreamExtensionLog>(STDERR_FILENO);
    } else {
        log = std::make_shared<SyslogExtensionLog>();
    }
    TaskPool tasks;
    ExtensionRuntime runtime{&tasks, log};
    NimbrelStorageFSModule module(runtime);
    const FSResource resource{mountPoint};

    auto [probe, probeError] = awaitReply<std::optional<FSProbeResult>, int>(
        [&](auto reply) { module.probeResource(resource, reply); });
    if (probeError || !probe || probe->result != FSProbeResult::Result::usable)
        return cannotMount(mountPoint, "the resource is not usable");
    auto [loaded, loadError] = awaitReply<std::shared_ptr<NimbrelStorageVolume>, int>(
        [&](auto reply) { module.loadResource(resource, {}, reply); });
    if (loadError || !loaded) return cannotMount(mountPoint, "the volume could not be loaded");
    // A plain variable: the lambdas below capture it, and clang 14 can't capture a structured
    // binding.
    const std::shared_ptr<NimbrelStorageVolume> volume = std::move(loaded);
    auto [root, activateError] =
        awaitReply<FSItemRef, int>([&](auto reply) { volume->activate({}, reply); });
    if (activateError || !root) return cannotMount(mountPoint, "the volume did not activate");
    awaitReply<int>([&](auto reply) { volume->mount({}, reply); });

    const int served = server->serve(volume, root);

    awaitReply<>([&](auto reply) { volume->unmount(reply); });
    awaitReply<int>([&](auto reply) { volume->deactivate(FSDeactivateOptions::none, reply); });
    server->unmount();
    awaitReply<int>([&](auto reply) { module.unloadResource(resource, {}, reply); });
    server.reset();

    if (served == 0 || served == SIGTERM || served == SIGINT || served == SIGHUP) return 0;
    std::fprintf(stderr, "%s: serving %s stopped: %s\n", kProgram, mountPoint.c_str(),
                 errnoText(-served).c_str());
    return 1;
}

}  // namespace
}  // namespace nimbrel

int main(int argc, char** argv) {
    return nimbrel::run(argc, argv);
}
