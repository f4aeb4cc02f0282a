#pragma once

// What the process runner and its supervisor program (core/supervisor/supervisor_main.cpp) agree
// on. Every run starts the supervisor program with posix_spawn, which copies nothing of the
// program; the supervisor sets the descriptor limit and the signal state the script gets and only
// then starts it, so that nothing the script forks can see ours:
//
//   nimbrel-storage-supervisor MODE PARENT-PID OUTPUT-PATH SOFT-LIMIT HARD-LIMIT EXECUTABLE [ARG...]
//
// with its process group (or session) already made, standard input, output and error in place
// and launchErrorFd the launch-error pipe. The limits ("-" for none) are the descriptor limit the
// script gets; the script gets the supervisor's environment.

namespace nimbrel::supervisor {

// The script replaces the supervisor (same process): a run that outlives us.
inline constexpr const char* execMode = "exec";
// The supervisor leads the script's group and ends it with the program (ChildScope::endsWithUs).
inline constexpr const char* endsWithParentMode = "ends";

// Where a launch error (an errno, native byte order) is written; it closes at the script's exec.
inline constexpr int launchErrorFd = 3;

}  // namespace nimbrel::supervisor
