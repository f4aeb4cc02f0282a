#pragma once

// Finding and signalling the juicefs processes that serve a mount point.

#include <sys/types.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace nimbrel {

// PIDs of the process-list lines ("<pid> <command line>", as `ps -axww -o pid=,command=` prints
// them) whose program is juicefs, run as "juicefs ... mount ...", with `mountPath` standing whole
// in the command line (spaces and all), in line order.
std::vector<std::int32_t> parseDaemonPIDs(std::string_view text, std::string_view mountPath);

// True when the process runs with `uid` as its real and effective user (from /proc/<pid>/status).
// `ps -ax` lists every user's processes; only our own may count as our daemons.
bool processRunsAs(std::int32_t pid, uid_t uid);

// Sends `signal` to `pid` only if, once the process is pinned by a pidfd, it still runs as `uid`
// and is still a juicefs daemon of `mountPath`: a PID that was reused since the listing is left
// alone. Failures are ignored, as a vanished process needs no signal.
void signalDaemon(std::int32_t pid, int signal, uid_t uid, std::string_view mountPath);

}  // namespace nimbrel
