#pragma once

// One instance of the application per user. The running instance listens on
// $XDG_RUNTIME_DIR/nimbrel-storage/app.sock; a later start connects, hands over its request and
// prints what comes back. Both ends accept only a process of our uid running our own executable.
//
// Wire: the client sends one frame 'R' (encodeAppRequest); the instance answers 'r' (done, empty
// payload) or 'e' (the error text shown to the user). One request per connection.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/app_request.hpp"
#include "platform/main_executor.hpp"
#include "platform/peer_policy.hpp"
#include "platform/unix_socket.hpp"

namespace nimbrel {

// runtimeSocketPath("app.sock").
std::optional<std::string> appSocketPath();

struct ForwardResult {
    enum class Outcome {
        noInstance,  // nothing listens: this start becomes the instance
        answered,    // the instance handled the request; `error` holds its error text, if any
        failed,      // something else answered or the exchange broke: `error` says what
    };
    Outcome outcome = Outcome::noInstance;
    std::optional<std::string> error;
};

// Hands `request` to the instance listening at `socketPath`, waiting at most `timeout`.
ForwardResult forwardToRunningInstance(const std::string& socketPath, const AppRequest& request,
                                       const PeerPolicy& policy, std::chrono::milliseconds timeout);

// The running instance's end: a thread accepts connections, checks each peer and hands each
// request to `handler` on the main queue; the handler's reply (none = done, else an error text)
// goes back to the caller.
class InstanceServer {
public:
    using Reply = std::function<void(std::optional<std::string> error)>;
    using Handler = std::function<void(const AppRequest& request, Reply reply)>;

    // How long a client may take to send its request, and the handler to reply.
    static constexpr std::chrono::seconds requestTimeout{5};
    static constexpr std::chrono::seconds replyTimeout{30};

    InstanceServer(MainExecutor& executor, UnixListener listener, PeerPolicy policy,
                   Handler handler);
    // Stops accepting and waits for the thread (a connection in progress is cut short).
    ~InstanceServer();
    InstanceServer(const InstanceServer&) = delete;
    InstanceServer& operator=(const InstanceServer&) = delete;

private:
    void serve(std::stop_token stop);
    void handleConnection(UnixSocket& socket, std::stop_token stop);

    MainExecutor& executor_;
    UnixListener listener_;
    PeerPolicy policy_;
    // Shared with posted work, which may run after the server is gone.
    std::shared_ptr<Handler> handler_;
    std::jthread thread_;
};

}  // namespace nimbrel
