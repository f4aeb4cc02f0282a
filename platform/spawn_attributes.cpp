/*
 * Fills a posix_spawn attribute object step by step, and the first call that fails skips the rest.
 */
#include "platform/spawn_attributes.hpp"

#include <signal.h>

namespace nimbrel {

int setCleanSignalsAndOwnGroup(posix_spawnattr_t& attr, bool newSession) {
    sigset_t noSignals;
    sigset_t allSignals;
    sigemptyset(&noSignals);
    sigfillset(&allSignals);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    flags |= newSession ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
    int err = posix_spawnattr_setflags(&attr, flags);
    // Group 0 gives the child a group numbered by its own pid; a new session already brings one.
    if (!err && !newSession) err = posix_spawnattr_setpgroup(&attr, 0);
    if (!err) err = posix_spawnattr_setsigmask(&attr, &noSignals);
    if (!err) err = posix_spawnattr_setsigdefault(&attr, &allSignals);
    return err;
}

}  // namespace nimbrel
