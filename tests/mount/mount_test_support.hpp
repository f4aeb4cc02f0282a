#pragma once

// Fixtures shared by the mount engine's suites.

#include <spawn.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "mount/mount_availability.hpp"
#include "mount/worker.hpp"
#include "platform/main_executor.hpp"
#include "tests/support/test_support.hpp"

extern char** environ;

namespace nimbrel::test {

// A host on which nothing blocks the JuiceFS backend.
// A host where the JuiceFS backend can run: Linux with a usable FUSE; the macOS facts are those of
// a usable Mac too, for tests that switch `host` to macOS.
inline MountAvailability usableHost(std::string juiceFSPath = "/usr/local/bin/juicefs") {
    MountAvailability a;
    a.fuseDeviceUsable = true;
    a.fusermountPath = "/usr/bin/fusermount3";
    a.macOSMajor = 26;
    a.macOSVersionString = "26.0";
    a.isAppleSilicon = true;
    a.macFUSEVersion = "5.4";
    a.juiceFSPath = std::move(juiceFSPath);
    a.fskitExtension = FSKitExtensionState::enabled;
    return a;
}

// Runs the main queue until no worker is in flight and nothing is left to run. False when a
// worker does not finish within `timeout`.
inline bool settleWorkers(ManualExecutor& executor,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    do {
        if (!executor.runUntil([] { return workersInFlight() == 0; }, timeout)) return false;
    } while (executor.runUntilIdle() > 0);
    return true;
}

// Whether any of `lines` holds `text`.
inline bool contains(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// A juicefs look-alike, listed by ps as "juicefs mount <mountPath> -c …" (juicefs shows its
// arguments as its whole command line); our own child,
// started through `runAs` (a program and its arguments that exec the rest) when given.
inline pid_t spawnLookAlike(const std::string& mountPath, bool ignoreSIGTERM,
                            std::vector<std::string> runAs = {}) {
    // One process that never forks: a forked child would carry the same title until its own
    // exec, and a process-list snapshot could catch it as a second daemon. An ignored SIGTERM
    // stays ignored across exec.
    const std::string script = std::string(ignoreSIGTERM ? "trap '' TERM; " : "") +
                               "exec -a 'juicefs mount " + mountPath + "' sleep 100000";
    std::vector<std::string> argv = std::move(runAs);
    argv.insert(argv.end(), {"/bin/bash", "-c", script});
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], nullptr, &attr, args.data(), ::environ) != 0) pid = -1;
    posix_spawnattr_destroy(&attr);
    return pid;
}

// The environment of the JuiceFS stand-in (tests/fixtures/mount/juicefs) for the scope: it
// records its runs in `recordFile`, serves from `dir`/source and lists the daemons it starts in
// `pidsFile`.
struct JuiceFSStandIn {
    // The daemons it started, in order.
    std::vector<pid_t> daemons() const {
        std::vector<pid_t> pids;
        for (const auto& line : splitLines(readFile(pidsFile))) {
            if (!line.empty()) pids.push_back(std::stoi(line));
        }
        return pids;
    }

    TempDir dir;
    std::string recordFile = dir / "juicefs.record";
    std::string pidsFile = dir / "daemons";
    ScopedEnv recordEnv{"NB_TEST_JUICEFS_RECORD", recordFile};
    ScopedEnv pidsEnv{"NB_TEST_DAEMON_PIDS", pidsFile};
    ScopedEnv sourceEnv{"NB_TEST_JUICEFS_SOURCE", dir / "source"};
    ScopedEnv modeEnv{"NB_TEST_SCRIPT_MODE", "mount"};
    // These tests watch one server per mount: a crashed server stays crashed.
    ScopedEnv supervisorEnv{"NB_TEST_JUICEFS_SUPERVISOR", "0"};
};

}  // namespace nimbrel::test
