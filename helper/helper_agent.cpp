/*
 * Runs the agent on one accept thread, one thread per connection and an idle timer. The accept
 * loop takes a socket from the listener, has the delegate check the peer and hands the socket to a
 * new thread that serves it. An idle tick may take the accept thread down and start it again, so
 * acceptMutex_ guards that thread and exited_, while connectionsMutex_ guards the connection list.
 * Teardown goes timer, accept thread, connections, because each of these can still start the next.
 */
#include "helper/helper_agent.hpp"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <system_error>

#include "core/mount_log.hpp"
#include "core/paths.hpp"
#include "platform/peer_policy.hpp"

namespace nimbrel {

HelperAgentOptions HelperAgentOptions::fromProcess() {
    HelperAgentOptions options;
    options.peerPolicy = PeerPolicy::forSibling(kAppProgramName);
    options.scriptsDirectory = locateScriptsDirectory().value_or("");
    // Whatever the service manager gave, scripts get the user's real home.
    std::string home = realHomeDirectory();
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    // Trailing slashes are gone by now: "/home/u//" became "/home/u", while a bare "/" stays.
    options.baseEnvironment = processEnvironment({{"HOME", home}});
    return options;
}

// The later members read options_, not the moved-from parameter, so options_ must stay declared
// before them.
HelperAgent::HelperAgent(UnixListener listener, HelperAgentOptions options)
    : options_(std::move(options)),
      jobs_(*options_.clock, options_.startThread),
      delegate_(jobs_, options_.scriptsDirectory, options_.baseEnvironment, options_.peerPolicy),
      listener_(std::move(listener)) {
    if (!options_.exitProcess) {
        options_.exitProcess = [] {
            // _exit runs no destructors or atexit handlers, so the flush has to come first.
            MountLog::flush();
            ::_exit(0);
        };
    }
}

HelperAgent::~HelperAgent() {
    // The timer ends first, since a tick that finds work would start accepting again after the
    // stop below.
    if (idleTimer_.joinable()) {
        idleTimer_.request_stop();
        idleTimer_.join();
    }
    stopAccepting();
    std::list<Connection> connections;
    {
        std::lock_guard lock(connectionsMutex_);
        connections.swap(connections_);
    }
    // All are told to stop before the first join, so they wind down together and not one after
    // another.
    for (auto& connection : connections) connection.thread.request_stop();
    connections.clear();  // joins
}

void HelperAgent::start() {
    if (delegate_.refusesAll())
        MountLog::write(
            "helper: connections are refused because the helper's own executable can't be "
            "resolved");
    startAccepting();
    MountLog::write("helper: started (pid " + std::to_string(::getpid()) + ")");
    idleTimer_ = std::jthread([this](std::stop_token stop) {
        const Clock& clock = *options_.clock;
        // Ticks keep to a fixed schedule: with a 60 s tick, one that takes 2 s still leaves the
        // next at 120 s, not 122 s.
        auto next = clock.now() + options_.idleTick;
        while (clock.sleepUntil(next, stop)) {
            if (exitIfIdle()) return;
            next += options_.idleTick;
        }
    });
}

void HelperAgent::waitForever() {
    // pause returns after a signal handler has run, hence the loop.
    for (;;) ::pause();
}

void HelperAgent::startAccepting() {
    std::lock_guard lock(acceptMutex_);
    if (exited_ || acceptThread_.joinable() || !listener_.isOpen()) return;
    acceptThread_ = std::jthread([this](std::stop_token stop) { acceptLoop(stop); });
}

void HelperAgent::stopAccepting() {
    std::jthread thread;
    {
        std::lock_guard lock(acceptMutex_);
        // Moved out under the lock and joined outside it; a second call finds nothing to join.
        thread = std::move(acceptThread_);
    }
    if (thread.joinable()) {
        thread.request_stop();
        thread.join();
    }
}

bool HelperAgent::hasPendingConnection() const {
    if (!listener_.isOpen()) return false;
    pollfd fd{listener_.fd(), POLLIN, 0};
    // A zero timeout makes this a mere look: the connection stays queued, and a failed poll counts
    // as none.
    return ::poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN);
}

void HelperAgent::acceptLoop(std::stop_token stop) {
    while (!stop.stop_requested()) {
        auto socket = std::make_shared<UnixSocket>();
        auto accepted = listener_.accept(*socket, IoLimit{stop, std::nullopt});
        if (accepted.status == IoStatus::stopped) return;
        if (!accepted.ok()) {
            // Out of descriptors and the like: let it pass rather than spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        reapConnections();
        if (!delegate_.shouldAcceptNewConnection(*socket)) {
            socket->close();
            continue;
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::jthread thread;
        try {
            thread = options_.startThread([this, socket, done](std::stop_token connectionStop) {
                delegate_.serve(socket, connectionStop);
                // Set last, so that a reaper that sees it waits only for the thread to return.
                done->store(true);
            });
        } catch (const std::system_error& error) {
            // Out of threads: this client gets a closed connection, the others go on.
            MountLog::write("helper: couldn't start a thread for a connection: " +
                            error.code().message());
            socket->close();
            continue;
        }
        std::lock_guard lock(connectionsMutex_);
        connections_.push_back(Connection{std::move(thread), done});
    }
}

void HelperAgent::reapConnections() {
    std::list<Connection> finished;
    {
        std::lock_guard lock(connectionsMutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            // Taken before the splice, which moves the node into the other list, where its
            // successor is no longer ours.
            auto next = std::next(it);
            if (it->done->load()) finished.splice(finished.end(), connections_, it);
            it = next;
        }
    }
    finished.clear();  // joins threads that have already ended
}

bool HelperAgent::exitIfIdle() {
    if (!jobs_.isIdle(options_.idleLimit)) return false;
    bool wasAccepting;
    {
        std::lock_guard lock(acceptMutex_);
        wasAccepting = acceptThread_.joinable();
    }
    // New connections wait in the listen queue from here on; a request that came in the
    // meantime shows up in the second check, which holds the job table's lock until the end so
    // that nothing is reserved while the process goes.
    stopAccepting();
    bool exited = jobs_.runIfIdle(
        options_.idleLimit, [this] { return !hasPendingConnection(); },
        [this] {
            MountLog::write("helper: idle; exiting");
            options_.exitProcess();
        });
    if (exited) {
        std::lock_guard lock(acceptMutex_);
        exited_ = true;
    } else if (wasAccepting) {
        // The new accept thread picks up whatever queued meanwhile.
        startAccepting();
    }
    return exited;
}

}  // namespace nimbrel
