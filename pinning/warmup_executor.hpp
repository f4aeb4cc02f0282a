#pragma once

// Runs the pin script "drive-pin.sh" once, for one verb and one path, and hands back its exit
// status and output. Two roads: a child process of ours (ProcessRunnerWarmupExecutor) or a request
// to the helper agent (HelperWarmupExecutor), which runs the script outside a sandbox.
// makeWarmupExecutor picks one for the life of the process.

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "core/helper_client.hpp"
#include "core/helper_request_rules.hpp"
#include "core/process_runner.hpp"
#include "pinning/warmup_records.hpp"

namespace nimbrel {

inline constexpr const char* kPinScriptFileName = "drive-pin.sh";
// The thread count of a job's pin runs; checks pass 0.
inline constexpr int kPinThreads = 50;

class WarmupExecutor {
public:
    virtual ~WarmupExecutor() = default;
    // Blocks until the run has ended: call it on a worker. Several runs may be in flight at once.
    // Never throws; a stop request ends the run (its status is then absent). `threads` reaches
    // the script for pin only.
    virtual ProcessResult run(WarmupVerb verb, const std::string& path, int threads,
                              std::stop_token stop = {}) const = 0;
};

// "drive-pin.sh" as our child: arguments the verb's word, the path and, for pin, the thread
// count; our environment with the fixed search path; 120 s for check, six hours otherwise.
//
// Like the helper agent, it runs the script only for an absolute path free of control characters
// that stays on the drive by the helper's own rule (resolvePathOnDrive: the mount point a real
// folder with the drive mounted on it, the path with its links resolved beneath it), and hands
// the script the resolved path. Any other path fails with status 64 and "warmup path must be
// inside <mount point>", and nothing runs; a drive that does not answer the lookup within its
// limit fails the same way with "the drive did not answer".
class ProcessRunnerWarmupExecutor final : public WarmupExecutor {
public:
    static constexpr std::chrono::seconds checkTimeLimit{120};
    static constexpr std::chrono::seconds pinTimeLimit{21600};
    static constexpr int refusedStatus = 64;

    // `isMounted` tells the drive's mount point from a plain folder (tests without a mount of
    // their own pass another).
    ProcessRunnerWarmupExecutor(std::string scriptPath, std::string mountPoint,
                                MountedFolderTest isMounted = isMountedFolder);

    const std::string& scriptPath() const { return scriptPath_; }
    const std::string& mountPoint() const { return mountPoint_; }

    ProcessResult run(WarmupVerb verb, const std::string& path, int threads,
                      std::stop_token stop = {}) const override;

private:
    const std::string scriptPath_;
    const std::string mountPoint_;
    const MountedFolderTest isMounted_;
};

// The request to the helper agent: a fresh upper-case UUID as id, the verb's "warmup." command,
// NB_FSKIT_MOUNT = the mount point as the only environment entry, the path, the thread count for
// pin only, no time limit (the helper applies its own). A stop request cancels the request.
class HelperWarmupExecutor final : public WarmupExecutor {
public:
    HelperWarmupExecutor(std::shared_ptr<HelperClient> client, std::string mountPoint);

    const std::string& mountPoint() const { return mountPoint_; }
    // The request run() sends, with a fresh id.
    HelperRequest makeRequest(WarmupVerb verb, const std::string& path, int threads) const;

    ProcessResult run(WarmupVerb verb, const std::string& path, int threads,
                      std::stop_token stop = {}) const override;

private:
    const std::shared_ptr<HelperClient> client_;
    const std::string mountPoint_;
};

// The executor of this process: through the shared helper client when it runs sandboxed
// (runsSandboxed()), else the bundle's "drive-pin.sh". Both work under the JuiceFS
// mount point, whatever backend is active.
std::shared_ptr<const WarmupExecutor> makeWarmupExecutor();

}  // namespace nimbrel
