#include "core/file_probe.hpp"

#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <set>
#include <system_error>
#include <thread>

#include "platform/guarded.hpp"
#include "platform/once_slot.hpp"
#include "platform/serial_queue.hpp"

namespace nimbrel {

namespace {

std::atomic<detail::ProbeLstat> lstatCall{&::lstat};
std::atomic<detail::ProbeStatfs> statfsCall{&::statfs};

// Paths whose probe thread is still inside its system calls. Never destroyed: a thread stuck in a
// call may outlive everything else.
Guarded<std::set<std::string>>& inFlight() {
    static auto* paths = new Guarded<std::set<std::string>>();
    return *paths;
}

FileProbe::Outcome probeNow(const std::string& path) {
    struct ::stat entry {};
    if (lstatCall.load()(path.c_str(), &entry) != 0) return FileProbe::Outcome::failed(errno);
    struct ::statfs volume {};
    if (statfsCall.load()(path.c_str(), &volume) != 0) return FileProbe::Outcome::failed(errno);
    return FileProbe::Outcome::ok();
}

}  // namespace

namespace detail {
void setProbeCalls(ProbeLstat lstatFn, ProbeStatfs statfsFn) {
    lstatCall = lstatFn;
    statfsCall = statfsFn;
}
void resetProbeCalls() {
    setProbeCalls(&::lstat, &::statfs);
}
}  // namespace detail

FileProbe::Outcome FileProbe::stat(const std::string& path, Clock::Duration timeout) {
    bool inserted = inFlight().withLock([&](auto& paths) { return paths.insert(path).second; });
    // An earlier probe of this path is still stuck: don't pile up another thread behind it.
    if (!inserted) return Outcome::timedOut();

    // Shared with the probe thread, which may outlive this call.
    auto result = std::make_shared<OnceSlot<Outcome>>();
    try {
        std::thread([path, result] {
            setCurrentThreadName("NimbrelProbe");
            auto outcome = probeNow(path);
            inFlight().withLock([&](auto& paths) { paths.erase(path); });
            result->set(outcome);
        }).detach();
    } catch (const std::system_error&) {
        inFlight().withLock([&](auto& paths) { paths.erase(path); });
        return Outcome::failed(EAGAIN);
    }

    if (auto outcome = result->waitFor(std::clamp(timeout, Clock::Duration::zero(), kLongestWait)))
        return *outcome;
    result->set(Outcome::timedOut());
    return result->wait();  // the thread may have won just now
}

}  // namespace nimbrel
