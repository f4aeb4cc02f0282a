#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/helper_protocol.hpp"
#include "core/process_runner.hpp"
#include "helper/job_table.hpp"
#include "helper/request_validation.hpp"
#include "platform/guarded.hpp"
#include "platform/peer_policy.hpp"
#include "platform/unix_socket.hpp"

namespace nimbrel {

// Receives the encoded HelperResponse of one run request (empty when it cannot be encoded).
using HelperReply = std::function<void(const std::string& data)>;

// The helper's side of one connection: answers run and cancel requests. Each started job keeps
// the service alive until it ends.
class HelperService : public std::enable_shared_from_this<HelperService> {
public:
    HelperService(JobTable& jobs, std::string scriptsDirectory, Environment baseEnvironment);

    // Validates the request and starts its script as a job; `reply` is called exactly once,
    // at once for a refusal, else when the script ends (from the job's thread).
    void run(std::string_view requestData, HelperReply reply);
    // Asks the job under `id` to stop; true when there was one. Its run request is answered by
    // the job itself.
    bool cancel(const std::string& id);
    // The connection has ended: its warmup jobs are cancelled, its mount jobs run on.
    void connectionClosed();

private:
    static void sendReply(std::optional<std::int32_t> status, const std::string& output,
                          const HelperReply& reply);
    void runJob(const HelperInvocation& invocation, const HelperRequest& request,
                std::stop_token stop, const HelperReply& reply);

    JobTable& jobs_;
    const std::string scriptsDirectory_;
    const Environment baseEnvironment_;
    Guarded<std::set<std::string>> warmupIDs_;
};

// Decides which connections are served and serves them. Without a peer policy (our own
// executable could not be resolved) every connection is refused.
class ListenerDelegate {
public:
    ListenerDelegate(JobTable& jobs, std::string scriptsDirectory, Environment baseEnvironment,
                     std::optional<PeerPolicy> peerPolicy);

    bool refusesAll() const { return !peerPolicy_; }
    // Same uid, and the peer runs the application from our own bin/.
    bool shouldAcceptNewConnection(const UnixSocket& connection) const;
    // Serves one accepted connection, one frame at a time, until the client closes it or
    // `stop` is requested; then cancels the connection's warmup jobs.
    void serve(std::shared_ptr<UnixSocket> connection, std::stop_token stop);

private:
    JobTable& jobs_;
    const std::string scriptsDirectory_;
    const Environment baseEnvironment_;
    const std::optional<PeerPolicy> peerPolicy_;
};

}  // namespace nimbrel
