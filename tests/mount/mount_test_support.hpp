#pragma once

// Fixtures shared by the mount engine's suites.

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "mount/mount_availability.hpp"
#include "mount/worker.hpp"
#include "platform/main_executor.hpp"
#include "tests/support/test_support.hpp"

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
