#pragma once

// Finding and signalling the juicefs processes that serve a mount point.
//
// juicefs replaces its command line with its arguments joined by spaces and cut at 255 bytes, so
// a long metadata URL or mount point falls out of it and the command line alone cannot tell
// which mount a juicefs serves. A mount that answers names its own processes instead: juicefs
// serves its settings (read-only, to the mounting user) at the root of the mount, and they hold
// the process id of the server ("Pid") and of the supervisor that started it ("PPid"). That file
// is answered by juicefs itself, without the metadata engine or the object store, so it is there
// as long as the mount is served at all. The command line stays the rule only where the mount
// cannot answer: not mounted any more, its server dead or stopped.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"

namespace nimbrel {

// The processes a mount named in its settings file: the server, then its supervisor (when not 0).
// None when the text is not JSON or names no server (juicefs before it wrote its process ids).
std::optional<std::vector<std::int32_t>> parseMountConfigPIDs(std::string_view json);

// What reading the settings file at the root of a mount gave.
struct MountConfigRead {
    // The processes it names; none when the file was missing, unreadable or named none.
    std::optional<std::vector<std::int32_t>> pids;
    // No answer within the time limit: the mount hangs.
    bool timedOut = false;
};

// Reads juicefs's settings at the root of `mountPath` (".jfs.config", which juicefs serves with
// --prefix-internal, then ".config", the order juicefs itself reads them in) within `timeout`.
// The read runs on a thread of its own, as a hung mount never answers; while one is stuck, later
// calls for the same mount wait for that read instead of stacking threads behind it. Call it only
// for a mount point the mount table lists: below an unmounted folder the file is not juicefs's.
MountConfigRead readMountConfig(const std::string& mountPath, Clock::Duration timeout);

// PIDs of the process-list lines ("<pid> <command line>", as `ps -axww -o pid=,command=` prints
// them) whose program is juicefs, run as "juicefs ... mount ...", in line order. With `named`
// (the processes the mount's settings file named): those among them. Without: those with
// `mountPath` standing whole in the command line (spaces and all).
std::vector<std::int32_t> parseDaemonPIDs(
    std::string_view text, std::string_view mountPath,
    const std::optional<std::vector<std::int32_t>>& named = std::nullopt);

// True when the process runs with `uid` as its real and effective user (from /proc/<pid>/status).
// `ps -ax` lists every user's processes; only our own may count as our daemons.
bool processRunsAs(std::int32_t pid, uid_t uid);

// Sends `signal` to `pid` only if, once the process is pinned by a pidfd, it still runs as `uid`
// and is still a juicefs daemon of `mountPath` by the rule of the listing it came from (`named`
// as given to parseDaemonPIDs): a PID that was reused since the listing is left alone. Failures
// are ignored, as a vanished process needs no signal.
void signalDaemon(std::int32_t pid, int signal, uid_t uid, std::string_view mountPath,
                  const std::optional<std::vector<std::int32_t>>& named = std::nullopt);

}  // namespace nimbrel
