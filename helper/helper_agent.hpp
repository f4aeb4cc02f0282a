#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/process_runner.hpp"
#include "helper/helper_service.hpp"
#include "helper/job_table.hpp"
#include "platform/clock.hpp"
#include "platform/peer_policy.hpp"
#include "platform/unix_socket.hpp"

namespace nimbrel {

struct HelperAgentOptions {
    const Clock* clock = &Clock::system();
    // Who may connect: nimbrel-storage beside our own executable. None when our executable
    // cannot be resolved, and then no connection is accepted at all.
    std::optional<PeerPolicy> peerPolicy;
    std::string scriptsDirectory;
    // The environment the scripts' pass-through keys come from.
    Environment baseEnvironment;
    Clock::Duration idleLimit = std::chrono::seconds(600);
    Clock::Duration idleTick = std::chrono::seconds(60);
    // Ends the process once it is idle; by default flushes the mount log and exits with 0.
    std::function<void()> exitProcess;
    // Starts the thread of each connection and each job.
    ThreadStarter startThread = systemThreadStarter();

    // The values of this process: its peer policy, its bundle's scripts folder, its environment
    // with HOME set to the real home folder.
    static HelperAgentOptions fromProcess();
};

// The helper agent: accepts connections on its socket, serves each on a thread of its own and
// exits after more than idleLimit without a job or request, checked every idleTick.
class HelperAgent {
public:
    HelperAgent(UnixListener listener, HelperAgentOptions options);
    // Stops accepting, ends every connection and job, and waits for their threads.
    ~HelperAgent();
    HelperAgent(const HelperAgent&) = delete;
    HelperAgent& operator=(const HelperAgent&) = delete;

    // Logs the start, starts accepting and the idle timer.
    void start();
    // One tick of the idle timer. When idle: stops accepting, checks again under the job
    // table's lock (a request may have come meanwhile), then logs and exits. Returns whether it
    // exited (only a test's exitProcess returns).
    bool exitIfIdle();
    // Blocks the calling thread for the life of the agent.
    void waitForever();

    JobTable& jobs() { return jobs_; }

private:
    struct Connection {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void startAccepting();
    void stopAccepting();
    void acceptLoop(std::stop_token stop);
    bool hasPendingConnection() const;
    void reapConnections();

    HelperAgentOptions options_;
    JobTable jobs_;  // first: outlives every connection and job thread
    ListenerDelegate delegate_;
    UnixListener listener_;

    std::mutex connectionsMutex_;
    std::list<Connection> connections_;

    std::mutex acceptMutex_;
    std::jthread acceptThread_;
    bool exited_ = false;
    std::jthread idleTimer_;
};

}  // namespace nimbrel
