#include "app/instance_channel.hpp"

#include <cerrno>
#include <utility>

#include "core/mount_log.hpp"
#include "platform/once_slot.hpp"

namespace nimbrel {

namespace {

IoLimit limitFor(std::chrono::milliseconds timeout, std::stop_token stop = {}) {
    return IoLimit{std::move(stop), std::chrono::steady_clock::now() + timeout};
}

std::string verdictText(PeerVerdict verdict) {
    switch (verdict) {
        case PeerVerdict::accepted:
            return "accepted";
        case PeerVerdict::otherUser:
            return "a process of another user";
        case PeerVerdict::otherProgram:
            return "another program";
        case PeerVerdict::unknownProcess:
            return "an unknown process";
        case PeerVerdict::serviceManager:
            return "the service manager";
    }
    return "an unknown process";
}

}  // namespace

std::optional<std::string> appSocketPath() {
    return runtimeSocketPath("app.sock");
}

ForwardResult forwardToRunningInstance(const std::string& socketPath, const AppRequest& request,
                                       const PeerPolicy& policy,
                                       std::chrono::milliseconds timeout) {
    auto limit = limitFor(timeout);
    UnixSocket socket;
    auto connected = UnixSocket::connect(socketPath, limit, socket);
    if (!connected.ok()) {
        bool nobody = connected.status == IoStatus::failed &&
                      (connected.errorNumber == ENOENT || connected.errorNumber == ECONNREFUSED);
        if (nobody) return {ForwardResult::Outcome::noInstance, std::nullopt};
        return {ForwardResult::Outcome::failed,
                "can't reach the running instance: " + connected.description()};
    }
    // The listening socket must have been made by our own program under our uid.
    if (auto verdict = policy.checkListener(socket); verdict != PeerVerdict::accepted) {
        return {ForwardResult::Outcome::failed, socketPath + " is held by " + verdictText(verdict)};
    }
    if (auto sent = socket.writeFrame('R', encodeAppRequest(request), limit); !sent.ok()) {
        return {ForwardResult::Outcome::failed,
                "can't reach the running instance: " + sent.description()};
    }
    Frame reply;
    if (auto read = socket.readFrame(reply, limit); !read.ok()) {
        return {ForwardResult::Outcome::failed,
                "no answer from the running instance: " + read.description()};
    }
    if (reply.type == 'r') return {ForwardResult::Outcome::answered, std::nullopt};
    if (reply.type == 'e') return {ForwardResult::Outcome::answered, std::move(reply.payload)};
    return {ForwardResult::Outcome::failed, "the running instance sent an unknown reply"};
}

InstanceServer::InstanceServer(MainExecutor& executor, UnixListener listener, PeerPolicy policy,
                               Handler handler)
    : executor_(executor),
      listener_(std::move(listener)),
      policy_(std::move(policy)),
      handler_(std::make_shared<Handler>(std::move(handler))),
      thread_([this](std::stop_token stop) { serve(std::move(stop)); }) {}

InstanceServer::~InstanceServer() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
}

void InstanceServer::serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
        UnixSocket socket;
        auto accepted = listener_.accept(socket, IoLimit{stop, std::nullopt});
        if (accepted.status == IoStatus::stopped) return;
        if (!accepted.ok()) {
            MountLog::write("app: instance socket accept failed: " + accepted.description());
            // A failing listener (descriptor limit, say) must not spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        handleConnection(socket, stop);
    }
}

void InstanceServer::handleConnection(UnixSocket& socket, std::stop_token stop) {
    if (auto verdict = policy_.checkSocketPeer(socket); verdict != PeerVerdict::accepted) {
        MountLog::write("app: refused an instance request from " + verdictText(verdict));
        return;
    }
    Frame frame;
    if (!socket.readFrame(frame, limitFor(requestTimeout, stop)).ok()) return;
    std::optional<AppRequest> request;
    if (frame.type == 'R') request = decodeAppRequest(frame.payload);
    if (!request) {
        socket.writeFrame('e', "unknown request", limitFor(requestTimeout, stop));
        return;
    }

    auto answer = std::make_shared<OnceSlot<std::optional<std::string>>>();
    executor_.post([handler = handler_, request = std::move(*request), answer] {
        (*handler)(request,
                   [answer](std::optional<std::string> error) { answer->set(std::move(error)); });
    });
    // Wait for the reply in short steps, so that a stop is seen promptly.
    auto deadline = std::chrono::steady_clock::now() + replyTimeout;
    std::optional<std::optional<std::string>> reply;
    while (!reply && !stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
        reply = answer->waitFor(std::chrono::milliseconds(50));
    }
    if (!reply) {
        socket.writeFrame('e', "the application didn't answer in time",
                          limitFor(requestTimeout, stop));
        return;
    }
    if (*reply) {
        socket.writeFrame('e', **reply, limitFor(requestTimeout, stop));
    } else {
        socket.writeFrame('r', "", limitFor(requestTimeout, stop));
    }
}

}  // namespace nimbrel
