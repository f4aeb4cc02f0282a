#pragma once

// Outside processes that tests start and own: each runs in its own process group, which is
// stopped (SIGTERM, then SIGKILL) and reaped at destruction.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.hpp"

namespace nimbrel::test {

class Child {
public:
    // argv[0] is the program's path; `cwd` its working folder (ours when empty). Its output goes
    // to `output` (created or truncated, mode 0600), /dev/null by default.
    explicit Child(const std::vector<std::string>& argv, const std::string& cwd = {},
                   const std::string& output = "/dev/null");
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    void stop();
    // Waits up to `timeout` for the child to end on its own and reaps it: its exit status, or
    // 128 + the signal that ended it; none when it still runs.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);

private:
    pid_t pid_ = -1;
};

// Whether a process still runs: it exists and is not a zombie.
bool isRunning(pid_t pid);
// Whether a process is stopped (by SIGSTOP or the like).
bool isStopped(pid_t pid);
// Whether a process is gone completely: exited and reaped.
bool isReaped(pid_t pid);
// The process that started `pid` (or adopted it), 0 when unknown.
pid_t parentOf(pid_t pid);
// The processes whose parent is `pid`.
std::vector<pid_t> childrenOf(pid_t pid);
// The pid a process wrote to `path`, waiting for it (a test failure when none comes).
pid_t readPid(const std::string& path);

// Whether something accepts TCP connections on 127.0.0.1:port.
bool canConnect(int port);

// `rclone serve webdav` of a temp folder on a free loopback port: the bridge stand-in.
class RcloneWebDAVServer {
public:
    RcloneWebDAVServer();
    bool ready() const { return ready_; }
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    const TempDir& dir() const { return dir_; }
    void stop() { child_.stop(); }

private:
    TempDir dir_;
    int port_;
    Child child_;
    bool ready_ = false;
};

}  // namespace nimbrel::test
