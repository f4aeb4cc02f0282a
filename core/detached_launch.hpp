#pragma once

// Starts a program for the user (a folder's opener and the file manager it starts) that we never
// end: unlike ProcessRunner::run, nothing here signals it, no time limit ends it and our own end
// does not reach it. It runs in a session of its own with stdin from /dev/null, through the
// supervisor program in its "exec" mode (clean signals, the descriptor limit we started with, none
// of our descriptors); its stdout and stderr go to an unnamed temp file. A reaper thread collects
// its exit status whenever it comes, so it never stays a zombie of ours.

#include <sys/types.h>

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/clock.hpp"

namespace nimbrel {

struct DetachedLaunch {
    enum class Ending {
        notStarted,  // `output` says why
        exited,      // `value`: its exit status
        signalled,   // `value`: the signal that ended it
        running,     // still running when the wait ended: it carries on without us
    };
    Ending ending = Ending::notStarted;
    int value = 0;
    // What it wrote before it ended within the wait (decoded as UTF-8, invalid sequences
    // replaced); empty while it runs on.
    std::string output;
};

// Starts `executable` with `arguments` in our environment and waits up to `wait` for it to end
// (a stop request ends the wait, never the program). Never throws.
DetachedLaunch launchDetached(const std::string& executable,
                              const std::vector<std::string>& arguments, Clock::Duration wait,
                              std::stop_token stop = {});

struct DetachedStart {
    pid_t pid = -1;     // the leader of its session; -1 when it didn't start
    std::string error;  // why it didn't start
};

// Starts `executable` the same way, with its standard output and error going to `outputFd` (the
// caller's file, a log opened for appending, say; the caller's descriptor stays open), and returns
// without waiting. Its end is collected whenever it comes while we live, and handed to `ended`
// (when given) on the reaper's thread. Never throws.
DetachedStart startDetached(const std::string& executable,
                            const std::vector<std::string>& arguments, int outputFd,
                            std::function<void(DetachedLaunch::Ending, int value)> ended = {});

}  // namespace nimbrel
