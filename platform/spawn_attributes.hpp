#pragma once

#include <spawn.h>

namespace nimbrel {

// Sets `attr` so the child starts with a clean signal state (nothing blocked, every signal at
// its default, whatever the calling thread blocks or ignores) and leads a process group of its
// own, or with `newSession` a session of its own (whose leader leads a group too). Returns 0 or
// the error number of the call that failed.
int setCleanSignalsAndOwnGroup(posix_spawnattr_t& attr, bool newSession = false);

}  // namespace nimbrel
