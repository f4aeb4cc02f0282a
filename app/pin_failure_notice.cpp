#include "app/pin_failure_notice.hpp"

#include <vector>

#include "pinning/pin_script_output.hpp"

namespace nimbrel {

PinFailureNotice::PinFailureNotice(
    const Observable<std::map<std::string, WarmupProgress>>& progressByJob, Tell tell)
    : tell_(std::move(tell)), progressByJob_(progressByJob) {
    subscription_ = progressByJob_.subscribe([this](const auto& progress) { check(progress); });
}

std::string PinFailureNotice::titleFor(WarmupVerb verb) {
    return verb == WarmupVerb::evict ? "Couldn't evict from Nimbrel Drive"
                                     : "Couldn't pin in Nimbrel Drive";
}

void PinFailureNotice::watch(const std::string& jobId, WarmupVerb verb) {
    watched_[jobId] = verb;
    // A job may have ended before it was handed over.
    check(progressByJob_.get());
}

void PinFailureNotice::check(const std::map<std::string, WarmupProgress>& progress) {
    std::vector<std::pair<WarmupVerb, std::string>> failures;
    for (auto it = watched_.begin(); it != watched_.end();) {
        auto job = progress.find(it->first);
        if (job == progress.end()) {
            ++it;
            continue;
        }
        const auto& state = job->second.state;
        if (state.kind == WarmupJobState::Kind::failed) {
            // The script's output as a person reads it: juicefs's log decoration goes.
            failures.emplace_back(it->second, readableScriptOutput(state.message));
        } else if (state.kind != WarmupJobState::Kind::done &&
                   state.kind != WarmupJobState::Kind::cancelled) {
            ++it;
            continue;
        }
        it = watched_.erase(it);
    }
    // Told after the walk: showing a message may run the event loop, which may deliver again.
    for (const auto& [verb, text] : failures) tell_(titleFor(verb), text);
}

}  // namespace nimbrel
