#pragma once

// Fixtures shared by the mount engine's suites.

#include <chrono>
#include <string>

#include "mount/mount_availability.hpp"
#include "mount/worker.hpp"
#include "platform/main_executor.hpp"

namespace nimbrel::test {

// A host on which nothing blocks the JuiceFS backend.
inline MountAvailability usableHost(std::string juiceFSPath = "/opt/homebrew/bin/juicefs") {
    MountAvailability a;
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

}  // namespace nimbrel::test
