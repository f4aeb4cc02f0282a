#pragma once

// The records pinning shares with the rest of the application: the verb of a warm-up, the state
// of one pin, evict or check job and its progress. Plain values; the pin manager is the only
// writer of live ones.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/helper_protocol.hpp"

namespace nimbrel {

enum class WarmupVerb { pin, evict, check };

inline constexpr std::array<WarmupVerb, 3> allWarmupVerbs{WarmupVerb::pin, WarmupVerb::evict,
                                                          WarmupVerb::check};

// The word that names the verb to the pin script: "pin", "evict", "check".
std::string_view scriptWord(WarmupVerb verb);
// The helper command that runs the verb: "warmup.pin", "warmup.evict", "warmup.check".
HelperCommand helperCommand(WarmupVerb verb);
// The label of the script's summary line: "warmup cache", "evict cache", "check cache".
std::string_view summaryLabel(WarmupVerb verb);

struct WarmupJobState {
    enum class Kind { failed, queued, running, done, cancelled };
    Kind kind = Kind::queued;
    std::string message;  // failed only: the failure text of the last path that failed

    static WarmupJobState failed(std::string message) { return {Kind::failed, std::move(message)}; }
    static WarmupJobState queued() { return {Kind::queued, {}}; }
    static WarmupJobState running() { return {Kind::running, {}}; }
    static WarmupJobState done() { return {Kind::done, {}}; }
    static WarmupJobState cancelled() { return {Kind::cancelled, {}}; }

    bool operator==(const WarmupJobState& other) const {
        return kind == other.kind && (kind != Kind::failed || message == other.message);
    }
};

// Progress of one job.
struct WarmupProgress {
    WarmupJobState state;
    // Paths whose run ended with exit status 0 so far.
    std::ptrdiff_t done = 0;
    // Paths in the job, fixed at creation.
    std::ptrdiff_t total = 0;
    // Sum of the sizes of the pin or evict summaries of the paths run so far, failed runs
    // included; stays at the largest value instead of wrapping.
    std::uint64_t bytes = 0;
    // Cached percentage (0 to 100) of the path running now; none until a check result arrives.
    std::optional<double> cachedRatio;

    bool operator==(const WarmupProgress&) const = default;
};

}  // namespace nimbrel
