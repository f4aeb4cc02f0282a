#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/clock.hpp"

namespace nimbrel {

using Environment = std::map<std::string, std::string>;

struct ProcessResult {
    // The exit status when the program exited on its own; absent after a launch failure, a
    // time-out, a cancellation, a death by signal, or when no output file could be made.
    std::optional<std::int32_t> status;
    // Standard output and standard error together, in the order written, decoded as UTF-8 with
    // invalid sequences replaced, followed by a note for the cases above.
    std::string output;
    bool operator==(const ProcessResult&) const = default;
};

// The fixed search path the script launches use.
inline constexpr const char* kScriptSearchPath =
    "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

// Our environment with PATH set to kScriptSearchPath, then every entry of `extra` over it.
Environment processEnvironment(const Environment& extra = {});

// Runs outside programs with a time limit. Never throws.
//
// Each child gets stdin from /dev/null, its own process group, and stdout+stderr into one private
// temp file ("nimbrelstorage-<UUID>.out", 0600, created exclusively, removed after the run). A
// time-out or a stop request sends SIGTERM to the child's group and SIGKILL to the group after
// the grace; children are always reaped, also after run() has returned.
class ProcessRunner {
public:
    static constexpr Clock::Duration killGrace = std::chrono::seconds(5);

    // `environment` absent: the child inherits ours; present: it is the child's whole environment.
    static ProcessResult run(const std::string& executable,
                             const std::vector<std::string>& arguments,
                             const std::optional<Environment>& environment, Clock::Duration timeout,
                             std::stop_token stop = {});

    // The note that ends the output of a run of `executable` that was cancelled.
    static std::string cancellationNote(const std::string& executable);
};

// Decodes bytes as UTF-8, replacing each invalid sequence with U+FFFD.
std::string decodeUtf8Lossy(std::string_view bytes);

}  // namespace nimbrel
