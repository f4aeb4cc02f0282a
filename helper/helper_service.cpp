#include "helper/helper_service.hpp"

#include <unistd.h>

#include <chrono>

#include "core/mount_log.hpp"

namespace nimbrel {

namespace {

constexpr std::int32_t kRefusedStatus = 64;
// A client that stops reading must not hold a job's thread for ever.
constexpr auto kReplyWriteLimit = std::chrono::seconds(30);

std::string keyList(const std::map<std::string, std::string>& environment) {
    std::string out = "[";
    bool first = true;
    for (const auto& [key, value] : environment) {
        if (!first) out += ", ";
        first = false;
        out += "\"" + key + "\"";
    }
    return out + "]";
}

}  // namespace

HelperService::HelperService(JobTable& jobs, std::string scriptsDirectory,
                             Environment baseEnvironment)
    : jobs_(jobs),
      scriptsDirectory_(std::move(scriptsDirectory)),
      baseEnvironment_(std::move(baseEnvironment)) {}

void HelperService::sendReply(std::optional<std::int32_t> status, const std::string& output,
                              const HelperReply& reply) {
    std::string data;
    try {
        data = encodeHelperResponse({status, tailOutput(output, kReplyOutputLimit)});
    } catch (const std::exception&) {
        data.clear();
    }
    reply(data);
}

void HelperService::run(std::string_view requestData, HelperReply reply) {
    auto decoded = decodeHelperRequest(requestData);
    if (!decoded) {
        MountLog::write("helper: rejected an undecodable request");
        sendReply(kRefusedStatus, "the helper couldn't decode the request", reply);
        return;
    }
    const HelperRequest& request = *decoded;
    const std::string cmd(rawValue(request.command));

    HelperInvocation invocation;
    try {
        invocation = makeInvocation(request, scriptsDirectory_, baseEnvironment_);
        if (isWarmup(request.command))
            checkResolvedWarmupPath(invocation.arguments.at(2), warmupMountPoint(request));
    } catch (const HelperRequestError& error) {
        MountLog::write("helper: rejected " + cmd + ": " + error.description());
        sendReply(kRefusedStatus, "the helper rejected " + cmd + ": " + error.description(), reply);
        return;
    }

    if (::access(invocation.scriptPath.c_str(), R_OK) != 0) {
        MountLog::write("helper: " + invocation.scriptPath + " is missing");
        sendReply(std::nullopt,
                  invocation.scriptPath + " is missing; the helper runs the repo's scripts.",
                  reply);
        return;
    }

    std::stop_source stop;
    if (!jobs_.reserve(request.id, stop)) {
        sendReply(kRefusedStatus, "request " + request.id + " is already running", reply);
        return;
    }
    if (isWarmup(request.command))
        warmupIDs_.withLock([&](std::set<std::string>& ids) { ids.insert(request.id); });

    MountLog::write("helper: " + cmd + " id=" + request.id +
                    " env=" + keyList(request.environment));

    jobs_.launch([self = shared_from_this(), invocation = std::move(invocation), request,
                  token = stop.get_token(),
                  reply = std::move(reply)] { self->runJob(invocation, request, token, reply); });
}

void HelperService::runJob(const HelperInvocation& invocation, const HelperRequest& request,
                           std::stop_token stop, const HelperReply& reply) {
    auto result =
        ProcessRunner::run(invocation.executable, invocation.arguments, invocation.environment,
                           std::chrono::seconds(invocation.timeoutSeconds), stop);
    jobs_.finish(request.id);
    warmupIDs_.withLock([&](std::set<std::string>& ids) { ids.erase(request.id); });
    MountLog::write("helper: " + std::string(rawValue(request.command)) + " id=" + request.id +
                    " exit=" + (result.status ? std::to_string(*result.status) : "none"));
    sendReply(result.status, result.output, reply);
}

bool HelperService::cancel(const std::string& id) {
    if (!jobs_.cancelJob(id)) return false;
    MountLog::write("helper: cancel id=" + id);
    return true;
}

void HelperService::connectionClosed() {
    auto ids =
        warmupIDs_.withLock([](std::set<std::string>& set) { return std::exchange(set, {}); });
    for (const auto& id : ids)
        if (jobs_.cancelJob(id))
            MountLog::write("helper: connection closed; cancelled warmup id=" + id);
}

ListenerDelegate::ListenerDelegate(JobTable& jobs, std::string scriptsDirectory,
                                   Environment baseEnvironment,
                                   std::optional<PeerPolicy> peerPolicy)
    : jobs_(jobs),
      scriptsDirectory_(std::move(scriptsDirectory)),
      baseEnvironment_(std::move(baseEnvironment)),
      peerPolicy_(std::move(peerPolicy)) {}

bool ListenerDelegate::shouldAcceptNewConnection(const UnixSocket& connection) const {
    if (!peerPolicy_) return false;
    return peerPolicy_->checkSocketPeer(connection) == PeerVerdict::accepted;
}

void ListenerDelegate::serve(std::shared_ptr<UnixSocket> connection, std::stop_token stop) {
    auto service = std::make_shared<HelperService>(jobs_, scriptsDirectory_, baseEnvironment_);
    // Replies come from the jobs' threads; the socket serializes their writes. The descriptor
    // stays open while any job holds it, so a late reply can never land in a reused one.
    auto write = [connection](char type, const std::string& payload) {
        connection->writeFrame(type, payload,
                               IoLimit{{}, std::chrono::steady_clock::now() + kReplyWriteLimit});
    };
    for (;;) {
        Frame frame;
        if (!connection->readFrame(frame, IoLimit{stop, std::nullopt}).ok()) break;
        JobTable::RequestScope handling(jobs_);
        if (frame.type == helper_frame::run) {
            service->run(frame.payload,
                         [write](const std::string& data) { write(helper_frame::reply, data); });
        } else if (frame.type == helper_frame::cancel) {
            bool cancelled = service->cancel(frame.payload);
            write(helper_frame::cancelReply, cancelled ? "1" : "0");
        }
    }
    connection->shutdown();
    service->connectionClosed();
}

}  // namespace nimbrel
