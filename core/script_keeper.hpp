#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace nimbrel {

// This program's side of the keeper of its scripts (see core/script_keeper_loop.hpp and
// ProcessRunner::keepScriptsWithKeeper). One per process. A keeper that dies is replaced at once
// and told every group still kept.
class ScriptKeeper {
public:
    static ScriptKeeper& shared();

    // Starts the keeper program (the supervisor program in its keeper mode) and a thread that
    // replaces it should it die; false when it cannot be started, and runs then go on without.
    bool start(const std::string& program);
    bool running() const;
    // The keeper's process id, for tests; 0 when there is none.
    pid_t pid() const;

    // `group` has started, writing into `outputPath`.
    void keep(pid_t group, const std::string& outputPath);
    // Nothing more is done with `group`; call before its leader is reaped, so that its id cannot
    // be taken by another group while it is listed.
    void release(pid_t group);

private:
    ScriptKeeper() = default;
    bool spawnLocked();
    // Never waits for the keeper unless `mayWait`.
    void sendLocked(const std::string& text, bool mayWait = false);
    void watch();

    mutable std::mutex mutex_;
    std::string program_;
    bool started_ = false;
    int socket_ = -1;
    pid_t pid_ = 0;
    std::chrono::steady_clock::time_point startedAt_;
    std::map<pid_t, std::string> kept_;
};

}  // namespace nimbrel
