#include "helper/helper_service.hpp"

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <thread>

#include "core/log_redactor.hpp"
#include "core/mount_log.hpp"
#include "core/script_secrets.hpp"
#include "platform/once_slot.hpp"
#include "platform/serial_queue.hpp"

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

// The app hands the storage keys and passphrases it read from the keyring to scripts in the
// request's environment; while the helper holds them, its log masks them wherever they turn up.
void holdSecretValues(const std::map<std::string, std::string>& environment) {
    static constexpr std::string_view secretWords[] = {"SECRET",     "PASSWORD", "PASSWD",
                                                       "PASSPHRASE", "TOKEN",    "ACCESS_KEY",
                                                       "KEY_ID",     "_PAT",     "CREDENTIAL"};
    for (const auto& [key, value] : environment) {
        std::string upper = key;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        for (auto word : secretWords) {
            if (upper.find(word) == std::string::npos) continue;
            LogRedactor::holdSecret(value, LogRedactor::SecretSource::keyring);
            break;
        }
    }
}

}  // namespace

HelperService::HelperService(JobTable& jobs, std::string scriptsDirectory,
                             Environment baseEnvironment, MountedFolderTest isMounted)
    : jobs_(jobs),
      scriptsDirectory_(std::move(scriptsDirectory)),
      baseEnvironment_(std::move(baseEnvironment)),
      isMounted_(isMounted) {}

void HelperService::sendReply(std::optional<std::int32_t> status, const std::string& output,
                              const HelperReply& reply) {
    std::string data;
    try {
        // Masked here: the application holds none of the secrets the scripts read for
        // themselves on this road.
        data = encodeHelperResponse(
            {status, tailOutput(LogRedactor::redactForLog(output), kReplyOutputLimit)});
    } catch (const std::exception&) {
        data.clear();
    }
    reply(data);
}

void HelperService::refuse(const HelperRequest& request, const HelperRequestError& error,
                           const HelperReply& reply) {
    const std::string cmd(rawValue(request.command));
    MountLog::write("helper: rejected " + cmd + ": " + error.description());
    sendReply(kRefusedStatus, "the helper rejected " + cmd + ": " + error.description(), reply);
}

void HelperService::replyNotStarted(const HelperRequest& request, const std::system_error& error,
                                    const HelperReply& reply) {
    const std::string cmd(rawValue(request.command));
    const std::string why = error.code().message();
    MountLog::write("helper: couldn't start " + cmd + " id=" + request.id + ": " + why);
    sendReply(std::nullopt, "the helper couldn't start " + cmd + ": " + why, reply);
}

void HelperService::run(std::string_view requestData, HelperReply reply) {
    auto decoded = decodeHelperRequest(requestData);
    if (!decoded) {
        MountLog::write("helper: rejected an undecodable request");
        sendReply(kRefusedStatus, "the helper couldn't decode the request", reply);
        return;
    }
    const HelperRequest& request = *decoded;
    holdSecretValues(request.environment);

    HelperInvocation invocation;
    try {
        invocation = makeInvocation(request, scriptsDirectory_, baseEnvironment_);
    } catch (const HelperRequestError& error) {
        refuse(request, error, reply);
        return;
    }

    std::stop_source stop;
    if (!isWarmup(request.command)) {
        start(invocation, request, stop, reply, /*onThisThread=*/false);
        return;
    }
    // The path is looked up on the job's thread, so that this connection can still be read (a
    // cancel of this request, for one) while the drive takes its time.
    lookups_.withLock([&](std::vector<PendingLookup>& pending) {
        pending.push_back({request.id, stop});
    });
    auto handling = std::make_shared<JobTable::RequestScope>(jobs_);
    try {
        jobs_.launch([self = shared_from_this(), invocation, request, stop, reply, handling] {
            self->lookUpThenStart(invocation, request, stop, reply);
        });
    } catch (const std::system_error& error) {
        forgetLookup(stop);
        replyNotStarted(request, error, reply);
    }
}

void HelperService::lookUpThenStart(const HelperInvocation& invocation,
                                    const HelperRequest& request, const std::stop_source& stop,
                                    const HelperReply& reply) {
    const std::string mountPoint = warmupMountPoint(request);
    DriveLookup found;
    try {
        found = lookUpPathOnDrive(invocation.arguments.at(2), mountPoint, stop.get_token(),
                                  isMounted_, kWarmupLookupLimit);
    } catch (const std::system_error& error) {
        forgetLookup(stop);
        replyNotStarted(request, error, reply);
        return;
    }
    switch (found.outcome) {
        case DriveLookup::Outcome::inside: {
            // The script gets the path as resolved, not as asked: a link in it changed from now
            // on cannot send the run elsewhere.
            HelperInvocation resolved = invocation;
            resolved.arguments.at(2) = found.resolved;
            start(resolved, request, stop, reply, /*onThisThread=*/true);
            return;
        }
        case DriveLookup::Outcome::outside:
            forgetLookup(stop);
            refuse(request, HelperRequestError::pathOutsideMount(mountPoint), reply);
            return;
        case DriveLookup::Outcome::notMounted:
            forgetLookup(stop);
            refuse(request, HelperRequestError::driveNotMounted(mountPoint), reply);
            return;
        case DriveLookup::Outcome::noAnswer:
            forgetLookup(stop);
            refuse(request, HelperRequestError::driveDidNotAnswer(kWarmupLookupLimit), reply);
            return;
        case DriveLookup::Outcome::cancelled:
            // Answered as a job cancelled before its script started.
            forgetLookup(stop);
            sendReply(std::nullopt, ProcessRunner::cancellationNote(invocation.executable), reply);
            return;
    }
}

void HelperService::start(const HelperInvocation& invocation, const HelperRequest& request,
                          const std::stop_source& stop, const HelperReply& reply,
                          bool onThisThread) {
    const std::string cmd(rawValue(request.command));
    if (::access(invocation.scriptPath.c_str(), R_OK) != 0) {
        forgetLookup(stop);
        MountLog::write("helper: " + invocation.scriptPath + " is missing");
        sendReply(std::nullopt,
                  invocation.scriptPath + " is missing; the helper runs the repo's scripts.",
                  reply);
        return;
    }

    if (!jobs_.reserve(request.id, stop)) {
        forgetLookup(stop);
        sendReply(kRefusedStatus, "request " + request.id + " is already running", reply);
        return;
    }
    if (isWarmup(request.command))
        warmupIDs_.withLock([&](std::set<std::string>& ids) { ids.insert(request.id); });
    // Only now: a cancel in between finds the job in the table or the lookup here.
    forgetLookup(stop);

    MountLog::write("helper: " + cmd + " id=" + request.id +
                    " env=" + keyList(request.environment));

    if (onThisThread) {
        runJob(invocation, request, stop.get_token(), reply);
        return;
    }
    try {
        jobs_.launch([self = shared_from_this(), invocation, request, token = stop.get_token(),
                      reply] { self->runJob(invocation, request, token, reply); });
    } catch (const std::system_error& error) {
        jobs_.finish(request.id);
        warmupIDs_.withLock([&](std::set<std::string>& ids) { ids.erase(request.id); });
        replyNotStarted(request, error, reply);
    }
}

void HelperService::forgetLookup(const std::stop_source& stop) {
    lookups_.withLock([&](std::vector<PendingLookup>& pending) {
        std::erase_if(pending, [&](const PendingLookup& lookup) { return lookup.stop == stop; });
    });
}

void HelperService::runJob(const HelperInvocation& invocation, const HelperRequest& request,
                           std::stop_token stop, const HelperReply& reply) {
    // The mount script reads the storage keys and the passphrase from the keyring itself: held
    // here too, they are masked in what this helper logs and replies of its output, also the
    // passphrase a first mount makes.
    std::vector<std::string> unheld;
    if (request.command == HelperCommand::mount)
        unheld = holdKeyringValues(mountScriptAccounts(request.environment));
    // A script must not outlive the helper: a restarted helper would know nothing of it.
    auto result = ProcessRunner::run(
        invocation.executable, invocation.arguments, invocation.environment,
        std::chrono::seconds(invocation.timeoutSeconds), stop, ChildScope::endsWithUs);
    holdKeyringValues(unheld);
    jobs_.finish(request.id);
    warmupIDs_.withLock([&](std::set<std::string>& ids) { ids.erase(request.id); });
    MountLog::write("helper: " + std::string(rawValue(request.command)) + " id=" + request.id +
                    " exit=" + (result.status ? std::to_string(*result.status) : "none"));
    sendReply(result.status, result.output, reply);
}

bool HelperService::cancel(const std::string& id,
                           const std::function<void(bool cancelled)>& answer) {
    std::vector<std::stop_source> stops;
    if (auto job = jobs_.stopSourceOf(id)) stops.push_back(*job);
    // A warmup still looking up its path is not in the table yet.
    lookups_.withLock([&](std::vector<PendingLookup>& pending) {
        for (const auto& lookup : pending)
            if (lookup.id == id) stops.push_back(lookup.stop);
    });
    const bool cancelled = !stops.empty();
    if (cancelled) MountLog::write("helper: cancel id=" + id);
    if (answer) answer(cancelled);
    for (auto& stop : stops) stop.request_stop();
    return cancelled;
}

void HelperService::connectionClosed() {
    auto ids =
        warmupIDs_.withLock([](std::set<std::string>& set) { return std::exchange(set, {}); });
    std::set<std::string> cancelled;
    for (const auto& id : ids)
        if (jobs_.cancelJob(id)) cancelled.insert(id);
    auto pending = lookups_.withLock(
        [](std::vector<PendingLookup>& lookups) { return std::exchange(lookups, {}); });
    for (auto& lookup : pending) {
        lookup.stop.request_stop();
        cancelled.insert(lookup.id);
    }
    for (const auto& id : cancelled)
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
            service->cancel(frame.payload, [&](bool cancelled) {
                write(helper_frame::cancelReply, cancelled ? "1" : "0");
            });
        }
    }
    connection->shutdown();
    service->connectionClosed();
}

}  // namespace nimbrel
