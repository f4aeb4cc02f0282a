#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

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
    // `isMounted` tells the drive's mount point from a plain folder (tests without a mount of
    // their own pass another).
    HelperService(JobTable& jobs, std::string scriptsDirectory, Environment baseEnvironment,
                  MountedFolderTest isMounted = isMountedFolder);

    // Validates the request and starts its script as a job; `reply` is called exactly once,
    // at once for a refusal, else from the job's thread. Never blocks on the drive: a warmup's
    // path is looked up on the job's thread, for at most kWarmupLookupLimit.
    void run(std::string_view requestData, HelperReply reply);
    // Asks the job under `id` (or this connection's warmup still looking up its path) to stop;
    // true when there was one. `answer` gets that verdict before anything is stopped, so it goes
    // out before the job's own reply to its run request.
    bool cancel(const std::string& id, const std::function<void(bool cancelled)>& answer = {});
    // The connection has ended: its warmup jobs are cancelled, its mount jobs run on.
    void connectionClosed();

private:
    // A warmup request of this connection whose path is being looked up, before its id is
    // reserved in the job table.
    struct PendingLookup {
        std::string id;
        std::stop_source stop;
    };

    static void sendReply(std::optional<std::int32_t> status, const std::string& output,
                          const HelperReply& reply);
    static void refuse(const HelperRequest& request, const HelperRequestError& error,
                       const HelperReply& reply);
    static void replyNotStarted(const HelperRequest& request, const std::system_error& error,
                                const HelperReply& reply);
    void lookUpThenStart(const HelperInvocation& invocation, const HelperRequest& request,
                         const std::stop_source& stop, const HelperReply& reply);
    // The steps after validation: the script's check, the id's reservation and the job, run on
    // the calling thread or on one of its own.
    void start(const HelperInvocation& invocation, const HelperRequest& request,
               const std::stop_source& stop, const HelperReply& reply, bool onThisThread);
    void forgetLookup(const std::stop_source& stop);
    void runJob(const HelperInvocation& invocation, const HelperRequest& request,
                std::stop_token stop, const HelperReply& reply);

    JobTable& jobs_;
    const std::string scriptsDirectory_;
    const Environment baseEnvironment_;
    const MountedFolderTest isMounted_;
    Guarded<std::set<std::string>> warmupIDs_;
    Guarded<std::vector<PendingLookup>> lookups_;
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
